// Deterministic mutation runs of the outside-file fuzz entry, so every test run (under the
// sanitizers) feeds the sidecar, settings-file, bundle and archive readers damaged inputs. The
// libFuzzer target in fuzz/ does the open-ended search.
#include <random>

#include <gtest/gtest.h>

#include "flows_fixture.h"
#include "fuzz/outside_fuzz_target.h"
#include "store/accounts.h"

using namespace marvolane;
using namespace marvolane::testing;
using marvolane::fuzzing::OutsideReader;

namespace {

void feed(const std::string& input) {
    fuzzing::fuzz_outside_input(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::string mutate(std::string s, std::mt19937_64& rng) {
    static const std::string tokens[] = {"null", "[", "]", "{", "}", "\"", "\\u", "\\ud800", "1e999", "-1", "0",
                                         "366", "18446744073709551616", ",", ":", "\xff", "..", "/", "true", "PK"};
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && s.size() > 1; ++e) {
        const std::size_t pos = 1 + rng() % (s.size() - 1);  // the first byte keeps its reader
        switch (rng() % 5) {
            case 0: s[pos] = static_cast<char>(s[pos] ^ (1 << (rng() % 8))); break;
            case 1: s.erase(pos, 1 + rng() % 8); break;
            case 2: s.insert(pos, tokens[rng() % std::size(tokens)]); break;
            case 3: s.resize(pos); break;
            case 4: s.insert(pos, s.substr(1 + rng() % (s.size() - 1), rng() % 32)); break;
        }
    }
    return s;
}

class OutsideFuzzTest : public FlowsTest {
protected:
    void SetUp() override {
        FlowsTest::SetUp();
        create_user("admin", kOwnerPassword);
    }
};

}  // namespace

TEST_F(OutsideFuzzTest, SeedsAreInTheWritersForms) {
    const auto seeds = fuzzing::make_outside_seeds(false);
    ASSERT_EQ(static_cast<OutsideReader>(seeds[0][0]), OutsideReader::share_sidecar);
    EXPECT_NO_THROW(parse_share_sidecar(std::string_view(seeds[0]).substr(1)));
    for (const auto& seed : seeds) feed(seed);
}

TEST_F(OutsideFuzzTest, MutatedSidecarsSettingsAndArchivesNeverCrashNorWrite) {
    const auto seeds = fuzzing::make_outside_seeds(false);
    std::mt19937_64 rng(20261216);
    for (int iter = 0; iter < 1500; ++iter) feed(mutate(seeds[rng() % seeds.size()], rng));
}

TEST_F(OutsideFuzzTest, MutatedBundleEnvelopesAreRefused) {
    // Each envelope that still parses costs one key derivation: a few are enough here.
    const std::string envelope = fuzzing::make_outside_seeds(true).back();
    ASSERT_EQ(static_cast<OutsideReader>(envelope[0]), OutsideReader::bundle_envelope);
    std::mt19937_64 rng(7);
    for (int iter = 0; iter < 12; ++iter) feed(mutate(envelope, rng));
}
