// The key ring's derivation and blob, the key file's text and its writer,
// and the calibration, tested in the core.
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/atomic_file.hpp"
#include "core/codecs.hpp"
#include "ebics/keyring/key_file.hpp"
#include "ebics/keyring/keyring.hpp"
#include "ebics/keyring/letter.hpp"
#include "ebics/keyring/pbkdf2.hpp"

namespace kestrum::ebics {
namespace {

std::string rfc2898(std::string_view pass, std::string_view salt, int iterations, size_t length) {
  std::string out(length, '\0');
  PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha1(), static_cast<int>(length),
                    reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// A salt whose first RFC 2898 block (1000 iterations) begins with 0x00 and
// one whose first two blocks do not.
std::pair<std::string, std::string> salts(std::string_view pass) {
  std::string zero, plain;
  for (unsigned i = 0; zero.empty() || plain.empty(); ++i) {
    std::string salt = "salt" + std::to_string(i) + "....";
    std::string t = rfc2898(pass, salt, 1000, 40);
    if (t[0] == 0 && t[1] != 0 && t[20] != 0 && zero.empty()) zero = salt;
    if (t[0] != 0 && t[20] != 0 && plain.empty()) plain = salt;
  }
  return {zero, plain};
}

TEST(PBKDF2, BlocksLoseTheirLeadingZeroBytesBeforeTheyAreJoined) {
  const std::string pass = "correct horse battery";
  PBKDF2 kdf = PBKDF2::of_text(pass);
  auto [zero, plain] = salts(pass);

  const std::string t_zero = rfc2898(pass, zero, 1000, 40);
  EXPECT_EQ(kdf.derive(16, zero, 1000).view(), t_zero.substr(1, 16));
  EXPECT_EQ(kdf.derive(24, zero, 1000).view(), t_zero.substr(1, 19) + t_zero.substr(20, 5));

  const std::string t_plain = rfc2898(pass, plain, 1000, 40);
  for (long long length : {1, 16, 20, 21, 32, 40}) {
    EXPECT_EQ(kdf.derive(length, plain, 1000).view(), t_plain.substr(0, static_cast<size_t>(length))) << length;
  }
  EXPECT_TRUE(kdf.derive(0, plain, 1000).empty());
}

TEST(PBKDF2, RefusesWhatTheBlobCannotHold) {
  PBKDF2 kdf = PBKDF2::of_text("12345678");
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { PBKDF2::of_text("1234567"); }, "passphrase must be at least 8 characters long"},
      // Seven characters are refused however many bytes they take.
      {[&] { PBKDF2::of_text("\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"); },
       "passphrase must be at least 8 characters long"},
      {[&] { kdf.derive(16, "1234567", 1000); }, "salt must be at least 8 characters long"},
      {[&] { kdf.derive(16, "12345678", 999); }, "number of iterations must be at least 1000"},
      {[&] { kdf.encrypt("data", 10000, 20); }, "keysize must be one of (16, 24, 32)"},
      {[&] { kdf.decrypt(std::string(40, 'x'), 8); }, "keysize must be one of (16, 24, 32)"},
      {[&] { kdf.encrypt("data", kMaxIterations + 1); }, "max number of iterations exceeded"},
      {[&] { kdf.encrypt("data", 999); }, "number of iterations must be at least 1000"},
      {[&] { kdf.decrypt(std::string(10, 'x')); }, "salt must be at least 8 characters long"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const ValueError& e) { EXPECT_STREQ(e.what(), c.message); }
  }
  EXPECT_NO_THROW(PBKDF2::of_text("\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"));
}

TEST(PBKDF2, BlobCarriesItsCountAndReadsBack) {
  PBKDF2 kdf = PBKDF2::of_text("12345678");
  for (long long keysize : {16, 24, 32}) {
    for (size_t size : {0, 1, 15, 16, 17, 1217}) {
      const std::string data(size, 'k');
      std::string blob = kdf.encrypt(data, 1000, keysize);
      ASSERT_EQ(blob.size(), 19 + 16 * (size / 16 + 1));
      EXPECT_EQ(kdf.decrypt(blob, keysize).view(), data);
    }
  }
  std::string blob = kdf.encrypt("data", 10000);
  long long field = 0, iv = 0;
  for (int i = 0; i < 3; ++i) {
    field = (field << 8) | static_cast<unsigned char>(blob[static_cast<size_t>(i)]);
    iv = (iv << 8) | static_cast<unsigned char>(blob[static_cast<size_t>(3 + i)]);
  }
  EXPECT_EQ(field ^ iv, 10000);
  EXPECT_NE(kdf.encrypt("data", 10000).substr(3, 16), blob.substr(3, 16));  // a fresh IV each time
}

TEST(PBKDF2, ComparesPassphraseBytesAndDigest) {
  EXPECT_TRUE(PBKDF2::of_text("passphrase") == PBKDF2("passphrase", 10));
  EXPECT_FALSE(PBKDF2::of_text("passphrase") == PBKDF2::of_text("passphrasf"));
  EXPECT_FALSE(PBKDF2("passphrase", 10) == PBKDF2("passphrase", 10, EVP_sha256()));
}

TEST(KeyFile, TextIsSortedIndentedAndAscii) {
  Json value = Json::parse(R"({"~B": {}, "#USER": {"A": {"version": "A006", "key": "a2V5", "certs": []}},
    "@A": {"X": {"version": "X002", "key": "eA==", "certs": ["YQ==", "Yg=="]}},
    "other": [1, 2.5, true, null, "\u00e4\t\"\\", "\ud83d\ude00\u007f"]})");
  const char* expected = R"({
  "#USER": {
    "A": {
      "certs": [],
      "key": "a2V5",
      "version": "A006"
    }
  },
  "@A": {
    "X": {
      "certs": [
        "YQ==",
        "Yg=="
      ],
      "key": "eA==",
      "version": "X002"
    }
  },
  "other": [
    1,
    2.5,
    true,
    null,
    "\u00e4\t\"\\",
    "\ud83d\ude00\u007f"
  ],
  "~B": {}
})";
  EXPECT_EQ(key_file_text(value), expected);
  EXPECT_EQ(key_file_text(parse_key_file(expected)), expected);
}

TEST(KeyFile, ReadingRefusesWhatIsNoAsciiJsonObject) {
  try {
    parse_key_file("{\"a\": \"\xc3\xa4\"}");
    ADD_FAILURE();
  } catch (const UnicodeDecodeError& e) {
    EXPECT_EQ(e.encoding(), "ascii");
    EXPECT_EQ(e.start(), 7u);
    EXPECT_EQ(e.bytes(), "{\"a\": \"\xc3\xa4\"}");
  }
  try {
    parse_key_file("{\n  \"a\": ");
    ADD_FAILURE();
  } catch (const JSONDecodeError& e) {
    EXPECT_EQ(e.doc(), "{\n  \"a\": ");
    EXPECT_EQ(e.pos(), 9u);  // the end, where a value should begin
  }
  EXPECT_THROW(parse_key_file("[]"), ValueError);
}

TEST(KeyFile, PathsAreExpandedAndFoldedByText) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(expand_user("~/keys.json"), std::string(home) + "/keys.json");
  EXPECT_EQ(expand_user("~"), std::string(home));
  EXPECT_EQ(expand_user("~no_such_user_here/k"), "~no_such_user_here/k");
  EXPECT_EQ(expand_user("a/~/k"), "a/~/k");
  EXPECT_EQ(absolute_path("/a/./b//c/../d"), "/a/b/d");
  EXPECT_EQ(absolute_path("/../x"), "/x");
  EXPECT_EQ(absolute_path("//x/y"), "//x/y");
  EXPECT_EQ(absolute_path("///x"), "/x");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(absolute_path("k.json"), std::string(cwd) + "/k.json");
  EXPECT_THROW(absolute_path(std::string("a\0b", 3)), ValueError);
}

// A folder of its own per test, removed afterwards.
class KeyFileWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/keyfile-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/keys.json";
  }
  void TearDown() override {
    atomic_file_testing::set_fault_hook(nullptr);
    std::system(("rm -rf " + dir_).c_str());
  }
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    kestrum::Handle<closedir> d(opendir(dir_.c_str()));
    while (dirent* e = d ? readdir(d.get()) : nullptr)
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    return names;
  }
  std::string dir_, path_;
};

using atomic_file_testing::Step;
Step failing_step;
int fail_at(Step step) { return step == failing_step ? ENOSPC : 0; }

TEST_F(KeyFileWriter, AFailureAtAnyStepLeavesTheOldFileWhole) {
  create_key_file(path_, "{\"old\": 1}");
  for (Step step : {Step::kCreate, Step::kWrite, Step::kSync, Step::kClose, Step::kRename}) {
    failing_step = step;
    atomic_file_testing::set_fault_hook(fail_at);
    EXPECT_THROW(rewrite_key_file(path_, "{\"new\": 2}", "{\"old\": 1}"), OSError);
    EXPECT_EQ(read(), "{\"old\": 1}");
    EXPECT_EQ(entries(), std::vector<std::string>{"keys.json"});  // no temporary file, no lock left
  }
  atomic_file_testing::set_fault_hook(nullptr);
  rewrite_key_file(path_, "{\"new\": 2}", "{\"old\": 1}");
  EXPECT_EQ(read(), "{\"new\": 2}");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A folder sync that fails after the rename leaves the new file in place:
// the ring follows the file (new passphrase, new path) and still reports it.
TEST_F(KeyFileWriter, TheRingFollowsAFileThatIsInPlace) {
  auto ring = std::make_shared<KeyRing>(std::make_unique<JsonStore>(), path_, PBKDF2::of_text("old passphrase"));
  ring->set_pbkdf_iterations(1000);
  ring->set("#USER", KeySet{{"A", EbicsKey::generate("A006", 1536)}});
  failing_step = Step::kSyncDirectory;
  atomic_file_testing::set_fault_hook(fail_at);
  EXPECT_THROW(ring->change_passphrase("new passphrase"), FileInPlaceError);
  const std::string moved = dir_ + "/moved.json";
  EXPECT_THROW(ring->save(moved), FileInPlaceError);
  atomic_file_testing::set_fault_hook(nullptr);
  EXPECT_EQ(ring->keyfile(), moved);
  for (const std::string& file : {path_, moved}) {
    KeyRing reread(std::make_unique<JsonStore>(read_key_file(file)), std::nullopt, PBKDF2::of_text("new passphrase"));
    EXPECT_TRUE(reread.get("#USER")) << file;
  }
}

// Another process wrote or created the file since the ring saw it: the
// write is refused and the file left as it is. One that was removed is
// written anew: the ring may hold the only copy of its keys.
TEST_F(KeyFileWriter, AFileChangedSinceItWasSeenIsLeftAlone) {
  const std::string refusal = "key file '" + path_ + "' was changed by another process; open it again";
  create_key_file(path_, "theirs");
  for (const KeyFileSeen& seen : {KeyFileSeen("ours"), KeyFileSeen()}) {
    try {
      rewrite_key_file(path_, "new", seen);
      ADD_FAILURE();
    } catch (const RuntimeError& e) { EXPECT_EQ(e.what(), refusal); }
    EXPECT_EQ(read(), "theirs");
  }
  ASSERT_EQ(unlink(path_.c_str()), 0);
  rewrite_key_file(path_, "anew", KeyFileSeen("theirs"));
  EXPECT_EQ(read(), "anew");
  ASSERT_EQ(unlink(path_.c_str()), 0);
  rewrite_key_file(path_, "first", KeyFileSeen());  // still none: the first write of a new file
  rewrite_key_file(path_, "second", KeyFileSeen("first"));
  EXPECT_EQ(read(), "second");
  EXPECT_EQ(entries(), std::vector<std::string>{"keys.json"});  // no lock left
}

TEST_F(KeyFileWriter, ANewFileNeverReplacesOne) {
  const mode_t old = umask(0277);  // would take the owner's write bit
  create_key_file(path_, "first");
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  try {
    create_key_file(path_, "second");
    ADD_FAILURE();
  } catch (const RuntimeError& e) { EXPECT_STREQ(e.what(), "file already exists"); }
  EXPECT_EQ(read(), "first");
  EXPECT_EQ(entries(), std::vector<std::string>{"keys.json"});
}

// The start, then the clock after each of five trials: 0.125 s in all.
const double kReadings[] = {0, 0.02, 0.04, 0.06, 0.08, 0.125};
size_t reading = 0;
double fake_clock() { return kReadings[reading++ % 6]; }

TEST(KeyRing, CalibrationScalesTheMeasuredTrials) {
  auto ring = std::make_shared<KeyRing>(std::make_unique<JsonStore>(), std::nullopt, std::nullopt);
  keyring_testing::set_clock(fake_clock);
  reading = 0;
  EXPECT_EQ(ring->set_pbkdf_iterations(10000, 0.05), 20000);  // 10000 * 5 * 0.05 / 0.125
  reading = 0;
  EXPECT_EQ(ring->set_pbkdf_iterations(30000, 0.05), 30000);
  reading = 0;
  EXPECT_EQ(ring->set_pbkdf_iterations(10000, 1000.0), kMaxIterations);  // what a blob holds
  keyring_testing::set_clock(nullptr);
  EXPECT_EQ(ring->set_pbkdf_iterations(20000, 0.0), 20000);
  EXPECT_EQ(ring->pbkdf_iterations(), 20000);
  EXPECT_THROW(ring->set_pbkdf_iterations(999), ValueError);
  EXPECT_EQ(ring->pbkdf_iterations(), 20000);
}

// --- the letter's pages --------------------------------------------------------------

std::vector<std::string> lines_of(const std::string& page) {
  std::vector<std::string> lines;
  std::stringstream ss(page);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

class Letter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ring = std::make_shared<KeyRing>(std::make_unique<JsonStore>(), std::nullopt, PBKDF2::of_text("12345678"));
    ring->set_pbkdf_iterations(1000);
    user_ = new User(ring, "PARTNER01", "USER01");
    user_->create_keys();
    now_.tm_year = 2018 - 1900;
    now_.tm_mon = 2;
    now_.tm_mday = 5;
    now_.tm_hour = 14;
    now_.tm_min = 7;
    now_.tm_sec = 9;
  }
  static User* user_;
  static std::tm now_;
};
User* Letter::user_ = nullptr;
std::tm Letter::now_{};

TEST_F(Letter, PagesHaveTheLinesOfTheirLanguage) {
  struct Case {
    const char* lang;
    std::vector<size_t> counts;
    const char* date_line;
    const char* bit_line;
  } cases[] = {
      {"en", {48, 46, 48}, "Date        2018-03-05", "Exponent (24 bit)"},
      {"de", {49, 46, 49}, "Datum           05.03.2018", "Exponent (24 Bit)"},
      {"fr", {49, 46, 49}, "Date             05.03.2018", "Exposant (24 Bit)"},
  };
  for (const auto& c : cases) {
    auto pages = ini_letter_pages(user_->keys(), *user_, "Bank", c.lang, now_);
    ASSERT_EQ(pages.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(lines_of(pages[i]).size(), c.counts[i]) << c.lang << " page " << i;
    auto first = lines_of(pages[0]);
    EXPECT_EQ(first[3], c.date_line);
    EXPECT_EQ(first[4].substr(first[4].size() - 8), "14:07:09");
    EXPECT_EQ(first[13], c.bit_line);
    EXPECT_EQ(first[15], "01  00  01");
    // A and E end with one line feed, X with two (one more empty line).
    EXPECT_TRUE(pages[0].ends_with("\n") && !pages[0].ends_with("\n\n"));
    EXPECT_TRUE(pages[1].ends_with("\n\n"));
  }
  auto en = lines_of(ini_letter_pages(user_->keys(), *user_, "Bank", "en", now_)[0]);
  EXPECT_EQ(en[0], "EBICS initialization letter (INI)");
  EXPECT_EQ(en[1], std::string(33, '='));
  EXPECT_EQ(en[10], "Public key for the electronic signature (A006)");
  EXPECT_EQ(en[11], std::string(46, '-'));
  EXPECT_EQ(en[46], std::string(23, '_') + "  " + std::string(23, '_') + "  " + std::string(23, '_'));
  EXPECT_EQ(en[47], "City/Date                Name/Company             Signature                ");
  auto hia = lines_of(ini_letter_pages(user_->keys(), *user_, "Bank", "en", now_)[1]);
  EXPECT_EQ(hia[0], "EBICS initialization letter (HIA) - Page 1/2");
  EXPECT_EQ(hia[44], "Continuation on page 2 ...");
  for (size_t i = 40; i < 44; ++i) EXPECT_EQ(hia[i], "");  // four empty lines after the hash block
}

TEST_F(Letter, ACertificateTakesThePlaceOfTheKeyNumbers) {
  KeySet keys = user_->keys();
  auto signing = EbicsKey::from_bytes("A006", keys.get("A")->export_key("DER").data.view(), std::nullopt);
  DnEntries dn{{"commonName", DnValue{DnValue::kText, "Test"}}};
  signing->set_certificate({}, dn, 1);
  auto other = keys.get("X")->create_certificate(dn, 1);
  signing->set_certificate({signing->cert_chain().front(), other});
  keys.put("A", signing);
  auto lines = lines_of(ini_letter_pages(keys, *user_, "Bank", "de", now_)[0]);
  const X509Cert& own = *signing->cert_chain().front();
  EXPECT_EQ(lines[10], "Zertifikat f\xc3\xbcr die elektronische Unterschrift (A006)");
  EXPECT_EQ(lines[13], "-----BEGIN CERTIFICATE-----");
  const std::string page = ini_letter_pages(keys, *user_, "Bank", "de", now_)[0];
  EXPECT_NE(page.find(own.pem() + "\n\nHash (SHA-256)\n\n" + block_format(own.fingerprint(), 2, "  ", 64, "0")),
            std::string::npos);
  EXPECT_EQ(page.find(other->pem()), std::string::npos);  // only the key's own certificate
  EXPECT_EQ(page.find("Modulus"), std::string::npos);
}

TEST(LetterLanguage, GivenOrFromTheLocale) {
  EXPECT_EQ(letter_language("EN", "de_DE"), "en");
  EXPECT_EQ(letter_language("", "fr_FR"), "fr");
  EXPECT_EQ(letter_language("", "pt_BR"), "en");
  EXPECT_EQ(letter_language("", std::nullopt), "en");
  EXPECT_EQ(letter_language("", "DE_de"), "en");  // the locale's name is not lower-cased
  try {
    letter_language("en_GB", std::nullopt);
    ADD_FAILURE();
  } catch (const ValueError& e) { EXPECT_STREQ(e.what(), "language must be one of de, en, fr"); }
}

}  // namespace
}  // namespace kestrum::ebics
