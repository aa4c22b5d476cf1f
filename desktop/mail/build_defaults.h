#pragma once
// Addresses fixed when the program is built (MARVOLANE_SERVICE_DOMAIN in the top-level
// CMakeLists.txt sets the first two for this program and the agent alike). The values below serve
// builds configured without them.

#ifndef MARVOLANE_DEFAULT_API_BASE_URL
#define MARVOLANE_DEFAULT_API_BASE_URL "https://api.marvolane.app"
#endif
#ifndef MARVOLANE_DEFAULT_ADMIN_BASE_URL
#define MARVOLANE_DEFAULT_ADMIN_BASE_URL "https://admin.marvolane.app"
#endif
// The e-mail service's shared test sender (delivers only to the account's own test recipient).
#ifndef MARVOLANE_ONBOARDING_SENDER
#define MARVOLANE_ONBOARDING_SENDER "onboarding@resend.dev"
#endif
// The e-mail service's HTTP API host.
#ifndef MARVOLANE_RESEND_API_BASE_URL
#define MARVOLANE_RESEND_API_BASE_URL "https://api.resend.com"
#endif
