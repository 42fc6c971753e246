// Long work on large data passes the exit gate's checkpoint after each of
// its slices, so that a process that ends meanwhile waits for one slice at
// most. Each row runs one such step over data of a few slices and counts the
// checkpoints it passes: a slice without its checkpoint changes the count.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "core/codecs.hpp"
#include "core/exit_gate.hpp"
#include "core/slices.hpp"
#include "ebics/client/client.hpp"
#include "ebics/keyring/keyring.hpp"
#include "ebics/keyring/pbkdf2.hpp"
#include "ebics/keys/coding.hpp"
#include "ebics/messages/signature.hpp"
#include "ebics_messages_fixture.hpp"
#include "xml/start_tags.hpp"

namespace kestrum::ebics {
namespace {

using testing::public_half;
using testing::test_key;

// Two and a half slices.
constexpr size_t kSize = kSliceSize * 5 / 2;
const std::string kAesKey = "0123456789abcdef";

std::string random_bytes(size_t size) {
  std::mt19937 generator(size);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// Order data that deflates to a small fraction of its size.
std::string statement_text(size_t size) {
  std::string text;
  for (int n = 0; text.size() < size; ++n) text += "Buchung " + std::to_string(n) + " EUR 12,50\r\n";
  text.resize(size);
  return text;
}

// A step made ready outside the count, and the checkpoints it must pass.
struct Step {
  std::function<void()> run;
  long long checkpoints;
};

struct Row {
  const char* name;
  Step (*make)();
};

// The calibration's clock: 0.04 s on at every reading, so that the third
// trial ends it (0.12 s after the start).
double g_reading = 0;
double stepping_clock() {
  const double now = g_reading;
  g_reading += 0.04;
  return now;
}

const Row kRows[] = {
    // Three slices deflated, then the small stream's Base64 text in one.
    {"deflate", [] { return Step{[data = statement_text(kSize)] { pack(data); }, 3 + 1}; }},
    // Random data deflates to stored blocks of its own size: three slices
    // of input.
    {"inflate",
     [] {
       return Step{[stream = b64decode(pack(random_bytes(kSize)))] { Inflated::inflate(stream, kOrderDataLimit); }, 3};
     }},
    {"AES encrypt", [] { return Step{[data = random_bytes(kSize)] { aes_encrypt(data, kAesKey); }, 3}; }},
    {"AES decrypt",
     [] { return Step{[cipher = aes_encrypt(random_bytes(kSize), kAesKey)] { aes_decrypt(cipher, kAesKey); }, 3}; }},
    {"Base64 encode", [] { return Step{[data = random_bytes(kSize)] { b64encode(data); }, 3}; }},
    // 3,495,256 characters of whole groups: four slices.
    {"Base64 decode", [] { return Step{[text = b64encode(random_bytes(kSize))] { b64decode(text); }, 4}; }},
    // In lines of 76 characters (3,587,238 in all, no whole groups): the
    // plain decoder refuses the text at once, the lenient one reads four
    // slices.
    {"Base64 decode of lines",
     [] {
       const std::string plain = b64encode(random_bytes(kSize));
       std::string lines;
       for (size_t at = 0; at < plain.size(); at += 76) lines += plain.substr(at, 76) + "\r\n";
       return Step{[lines] { b64decode(lines); }, 4};
     }},
    // The digest of the order data without its line ends in three slices,
    // then the signature's Base64 text in one.
    {"signature SHA-256",
     [] {
       auto client = std::make_shared<testing::FakeClient>();
       return Step{[client, data = statement_text(kSize)] { user_signature_data(*client, data); }, 3 + 1};
     }},
    // A006 over a digest the caller made: the data hashed as it is.
    {"signature SHA-256 of prehashed data",
     [] {
       auto client = std::make_shared<testing::FakeClient>();
       return Step{[client, data = random_bytes(kSize)] { user_signature_data(*client, data, true); }, 3 + 1};
     }},
    // The user has lost the signature key after the client was made: the
    // upload ends right after the duplicate guard's digest.
    {"upload guard SHA-1",
     [] {
       auto ring = std::make_shared<KeyRing>(std::make_unique<JsonStore>(), std::nullopt,
                                             PBKDF2::of_text("passphrase12"));
       ring->set_pbkdf_iterations(1000);
       ring->set("#USER",
                 KeySet{{"A", test_key("A006 user")}, {"X", test_key("X002 user")}, {"E", test_key("E002 user")}});
       ring->set("@KESTRUMT",
                 KeySet{{"X", public_half(test_key("X002 bank"))}, {"E", public_half(test_key("E002 bank"))}});
       auto user = std::make_shared<User>(ring, "PARTNER1", "USER0001");
       auto bank = std::make_shared<Bank>(ring, "KESTRUMT", "https://bank.invalid/ebics");
       auto client = std::make_shared<EbicsClient>(bank, user);
       user->set_keys(KeySet{{"X", test_key("X002 user")}, {"E", test_key("E002 user")}});
       return Step{[client, data = random_bytes(kSize)] { EXPECT_THROW(client->upload("CCT", data), KeyError); }, 3};
     }},
    {"start-tag scan",
     [] {
       std::string xml = "<?xml version=\"1.0\"?>\n<Document>";
       while (xml.size() < kSize) xml += "<Ntry Ccy=\"EUR\" Ref='a>b'><Amt>12.50</Amt></Ntry>\n";
       xml += "</Document>";
       return Step{[xml] { xml::check_start_tags(xml); }, 3};
     }},
    // Two blocks of SHA-1, each 2500 iterations in three slices.
    {"key derivation",
     [] {
       return Step{[] { PBKDF2::of_text("passphrase12").derive(32, std::string(16, 's'), 2500); }, 2 * 3};
     }},
    // The derivation's three slices, one more before the AES set-up, then
    // the one slice of a small key.
    {"key blob encryption",
     [] {
       return Step{[] { PBKDF2::of_text("passphrase12").encrypt(std::string(1200, 'k'), 2500); }, 3 + 1 + 1};
     }},
    {"key blob decryption",
     [] {
       const PBKDF2 kdf = PBKDF2::of_text("passphrase12");
       return Step{[kdf, blob = kdf.encrypt(std::string(1200, 'k'), 2500)] { kdf.decrypt(blob); }, 3 + 1 + 1};
     }},
    // Three trials by the stepping clock, each a derivation as a key write
    // makes it (its own checkpoints included) and one checkpoint after it.
    {"calibration trials",
     [] {
       const long long derivation = [] {
         exit_gate::testing::CheckpointCount count;
         PBKDF2::of_text("calibration-only").derive(16, std::string(16, '\0'), 10000);
         return count.passed();
       }();
       return Step{[] {
                     struct Clock {
                       Clock() {
                         g_reading = 0;
                         keyring_testing::set_clock(stepping_clock);
                       }
                       ~Clock() { keyring_testing::set_clock(nullptr); }
                     } clock;
                     auto ring = std::make_shared<KeyRing>(std::make_unique<JsonStore>(), std::nullopt, std::nullopt);
                     ring->set_pbkdf_iterations(1000, 0.05);
                   },
                   3 * (derivation + 1)};
     }},
};

class CheckpointsTest : public ::testing::TestWithParam<Row> {};

TEST_P(CheckpointsTest, OneAfterEachSlice) {
  const Step step = GetParam().make();
  exit_gate::testing::CheckpointCount count;
  step.run();
  EXPECT_EQ(count.passed(), step.checkpoints);
}

INSTANTIATE_TEST_SUITE_P(SlicedWork, CheckpointsTest, ::testing::ValuesIn(kRows), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

}  // namespace
}  // namespace kestrum::ebics
