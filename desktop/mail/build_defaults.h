#pragma once
// Addresses fixed when the program is built (CMake cache variables of the same names set them;
// see desktop/CMakeLists.txt). The values below serve builds configured without them.

#ifndef MARVOLANE_DEFAULT_API_BASE_URL
#define MARVOLANE_DEFAULT_API_BASE_URL "https://api.marvolane.com"
#endif
#ifndef MARVOLANE_DEFAULT_ADMIN_BASE_URL
#define MARVOLANE_DEFAULT_ADMIN_BASE_URL "https://admin.marvolane.com"
#endif
// The e-mail service's shared test sender (delivers only to the account's own test recipient).
#ifndef MARVOLANE_ONBOARDING_SENDER
#define MARVOLANE_ONBOARDING_SENDER "onboarding@resend.dev"
#endif
// The e-mail service's HTTP API host.
#ifndef MARVOLANE_RESEND_API_BASE_URL
#define MARVOLANE_RESEND_API_BASE_URL "https://api.resend.com"
#endif
