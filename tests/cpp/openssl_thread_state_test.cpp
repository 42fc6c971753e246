// SEPA work leaves no OpenSSL state on the thread that does it. A thread
// frees such state as it ends (OpenSSL's per-thread error queue, random
// generators and list of thread-stop handlers, and any thread_local object of
// OpenSSL's), and a daemon thread that the interpreter ends does so while the
// main thread may be in OpenSSL's exit clean-up, which frees the same.
//
// The watch: OpenSSL allocates through functions of this test, and every
// block it frees on a thread after that thread's work has returned counts.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "core/handle.hpp"
#include "datev/data_file.hpp"
#include "datev/record.hpp"
#include "iban/checks.hpp"
#include "pdf_tools.hpp"
#include "sepa/camt/document.hpp"
#include "sepa/mandates/counter.hpp"
#include "sepa/mandates/manager.hpp"
#include "sepa/model/account.hpp"
#include "sepa/model/amount.hpp"
#include "sepa/model/pdf_path.hpp"
#include "sepa/model/text.hpp"
#include "sepa/payments/credit_transfer.hpp"
#include "sepa/payments/direct_debit.hpp"
#include "swift/parser.hpp"

namespace kestrum {
namespace {

thread_local bool work_done = false;
std::atomic<int> freed_after_work{0};

// OpenSSL's own functions give no block for 0 bytes and free on a resize to 0.
void* watched_malloc(size_t n, const char*, int) { return n ? std::malloc(n) : nullptr; }
void* watched_realloc(void* p, size_t n, const char*, int) {
  if (n == 0) {
    std::free(p);
    return nullptr;
  }
  return std::realloc(p, n);
}
void watched_free(void* p, const char*, int) {
  if (p && work_done) ++freed_after_work;
  std::free(p);
}

// Before anything of the process allocates through OpenSSL: it takes other
// functions only until then.
bool watching = false;
__attribute__((constructor(101))) void watch_openssl() {
  watching = CRYPTO_set_mem_functions(watched_malloc, watched_realloc, watched_free) == 1;
}

// What OpenSSL frees as a thread that ran `work` ends.
int freed_as_thread_ends(const std::function<void()>& work) {
  freed_after_work = 0;
  std::exception_ptr failure;
  std::thread([&] {
    try {
      work();
    } catch (...) { failure = std::current_exception(); }
    work_done = true;
  }).join();
  if (failure) std::rethrow_exception(failure);
  return freed_after_work;
}

std::string data_file(const std::string& name) {
  std::ifstream in(std::string(KESTRUM_TEST_DATA) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Work {
  const char* name;
  std::function<void()> run;
};

std::ostream& operator<<(std::ostream& out, const Work& w) { return out << w.name; }

// What a thread does that makes OpenSSL state: the watch must see each.
const Work kStateful[] = {
    {"random_bytes",
     [] {
       unsigned char b[16];
       ASSERT_EQ(RAND_bytes(b, sizeof b), 1);
     }},
    {"error_queue", [] { ERR_clear_error(); }},
    {"thread_local_digest_context",
     [] {
       thread_local const Handle<EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
       ASSERT_NE(ctx, nullptr);
     }},
};

class OpenSSLWatch : public ::testing::TestWithParam<Work> {};

TEST_P(OpenSSLWatch, SeesStateFreedAsTheThreadEnds) {
  ASSERT_TRUE(watching) << "OpenSSL allocated before the test could watch it";
  EXPECT_GT(freed_as_thread_ends(GetParam().run), 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, OpenSSLWatch, ::testing::ValuesIn(kStateful),
                         [](const auto& info) { return std::string(info.param.name); });

std::shared_ptr<sepa::Account> creditor() {
  auto a = sepa::Account::create(std::string("DE89370400440532013000"), "Creditor GmbH", "DE", "Berlin", "10115",
                                 "Hauptstr. 1");
  a->set_creditor_id("DE98ZZZ09999999999");
  return a;
}

std::shared_ptr<sepa::Account> debtor() {
  return sepa::Account::create(sepa::Account::IbanPair{"AT611904300234573201", "BKAUATWW"}, "Max Mustermann", "AT",
                               "Wien", "1010", "Ring 2");
}

sepa::OrderLine line(std::shared_ptr<sepa::Account> account, const char* purpose) {
  sepa::OrderLine l;
  l.account = std::move(account);
  l.amount = 12.5;
  l.purpose = std::string(purpose);
  return l;
}

datev::Record booking(double amount) {
  datev::Record r;
  r.set("date", datev::Value::of_text("2018-03-05"));
  r.set("amount", datev::Value::of_number(amount));
  r.set("creditaccount", datev::Value::of_integer("840"));
  r.set("debitaccount", datev::Value::of_integer("120"));
  return r;
}

// The SEPA work of a program's threads, and what it touches.
const Work kSepaWork[] = {
    {"text_rules",
     [] {
       sepa::encode_sepa("Grüße an Jörg\n/Rechnung//4711/", true);
       sepa::Uuid ns{};
       sepa::uid(ns, {"DE89370400440532013000", "NOTPROVIDED"});
       sepa::uid(ns, {"Straße", "2024-03-05"});
     }},
    {"credit_transfer",
     [] {
       sepa::CreditTransfer doc(creditor());
       doc.set_scl_check(false);
       for (const char* purpose : {"Invoice 1", "Invoice 2", "Rechnung Grüße"})
         doc.add_transaction(line(debtor(), purpose));
       doc.render();
     }},
    {"direct_debit",
     [] {
       sepa::DirectDebit doc(creditor());
       doc.set_scl_check(false);
       auto d = debtor();
       d->set_mandate("M-1", Date{2020, 1, 2}, true);
       doc.add_transaction(line(d, "Beitrag"));
       doc.render();
     }},
    {"iban_checks",
     [] {
       iban::check_iban("DE89370400440532013000");
       iban::check_iban("GB29NWBK60161331926819", {}, "GB", true);
       iban::check_bic("BKAUATWW");
       iban::parse_iban("AT611904300234573201");
     }},
    {"amounts",
     [] {
       sepa::Amount total("0.00", "EUR");
       for (int i = 0; i < 20; ++i) total = total + sepa::Amount(1.05 * i, "EUR") - sepa::Amount("0.01", "EUR");
       total.str();
     }},
    {"mt940", [] { EXPECT_FALSE(swift::parse_mt940_bytes(data_file("swift/envelope_crlf.sta")).empty()); }},
    {"camt",
     [] {
       const std::string xml = data_file("sepa/camt/camt053.001.02.xml");
       EXPECT_GT(sepa::CAMTDocument::read(sepa::CamtInput{xml})->size(), 0u);
     }},
    {"datev_cents",
     [] {
       datev::DataFile file(2018, 1);
       file.add(booking(12.5));
       file.add(booking(-99999999.99));
       file.total().digits();
     }},
    {"mandate_store",
     [] {
       sepa::counter::increment("000041");
       sepa::get_pdf_path("M000042", "/store");
       pdf_test::TempDir dir;
       sepa::MandateManager store((dir.path / "store").string(), creditor());
       store.set_scl_check(false);
       EXPECT_EQ(store.add_mandate(*debtor(), sepa::NewMandate{}), "M000001");
     }},
};

class SepaWork : public ::testing::TestWithParam<Work> {};

TEST_P(SepaWork, LeavesNoOpenSSLStateOnTheThread) {
  ASSERT_TRUE(watching) << "OpenSSL allocated before the test could watch it";
  EXPECT_EQ(freed_as_thread_ends(GetParam().run), 0) << "OpenSSL blocks freed as the thread ended";
}

INSTANTIATE_TEST_SUITE_P(Threads, SepaWork, ::testing::ValuesIn(kSepaWork),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrum
