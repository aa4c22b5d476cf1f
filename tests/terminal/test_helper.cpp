// A small helper for the end-to-end tests of the terminal shell. It prepares and inspects the
// store of a private HOME from outside the shell:
//   seed KEY=VALUE...                       write settings (the test's KDF policy floor)
//   interrupt USER PASSWORD FILE FILE_PASSWORD ALGORITHM
//                                           start encrypting FILE and end the process abruptly
//                                           after the first chunk, leaving an interrupted job
//   encrypt USER PASSWORD FILE FILE_PASSWORD ALGORITHM
//                                           encrypt FILE in place
//   hold USER PASSWORD FILE FILE_PASSWORD ALGORITHM
//                                           start encrypting FILE, print "holding" after the first
//                                           chunk and stay there (a run in progress) until killed
//   jobs USER                               print the number of unfinished jobs
//   verify-audit                            print the audit chain check; exit 1 when broken
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <exception>
#include <string>

#include "base/operation.h"
#include "engine/streaming.h"
#include "store/accounts.h"
#include "store/audit.h"
#include "store/config.h"
#include "store/schema.h"
#include "store/vault_records.h"

int main(int argc, char** argv) {
    using namespace marvolane;
    try {
        const std::string cmd = argc > 1 ? argv[1] : "";
        if (cmd == "seed") {
            init_database();
            for (int i = 2; i < argc; ++i) {
                std::string kv = argv[i];
                auto eq = kv.find('=');
                if (eq == std::string::npos) return 2;
                set_config(kv.substr(0, eq), kv.substr(eq + 1));
            }
            return 0;
        }
        if (cmd == "interrupt" && argc == 7) {
            UserSession session = authenticate_user(argv[2], argv[3]);
            const OperationContext ctx([](const ProgressReport& r) {
                if (r.processed < r.total) std::_Exit(0);  // as if the machine lost power here
            });
            encrypt_file(ctx, argv[4], argv[5], session, "", argv[6]);
            std::fprintf(stderr, "the encryption finished before it could be interrupted\n");
            return 3;
        }
        if (cmd == "encrypt" && argc == 7) {
            UserSession session = authenticate_user(argv[2], argv[3]);
            return encrypt_file({}, argv[4], argv[5], session, "", argv[6]) ? 0 : 3;
        }
        if (cmd == "hold" && argc == 7) {
            UserSession session = authenticate_user(argv[2], argv[3]);
            const OperationContext ctx([](const ProgressReport& r) {
                if (r.processed >= r.total) return;
                std::printf("holding\n");
                std::fflush(stdout);
                while (true) ::pause();
            });
            encrypt_file(ctx, argv[4], argv[5], session, "", argv[6]);
            std::fprintf(stderr, "the encryption finished before it could be held\n");
            return 3;
        }
        if (cmd == "jobs" && argc == 3) {
            std::printf("%zu\n", list_incomplete_jobs(std::string(argv[2])).size());
            return 0;
        }
        if (cmd == "verify-audit") {
            AuditChainResult r = verify_audit_chain();
            std::printf("valid=%d checked=%lld reason=%s\n", r.valid ? 1 : 0, static_cast<long long>(r.checked),
                        r.reason.c_str());
            return r.valid ? 0 : 1;
        }
        std::fprintf(stderr, "usage: seed|interrupt|encrypt|hold|jobs|verify-audit\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
