// Each lock of the library that its own threads may hold without the GIL
// (a ForkSafeMutex): a child forked while another thread holds it finds it
// free, and uses what it guards.
#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/caller_error.hpp"
#include "core/libc_locked.hpp"
#include "ebics/client/client.hpp"
#include "ebics/keyring/keyring.hpp"
#include "ebics/messages/transport.hpp"
#include "ebics/setup/setup.hpp"
#include "fork_child.hpp"
#include "sepa/model/calendar.hpp"
#include "sepa/model/clock.hpp"

using namespace kestrum;
using namespace std::chrono_literals;

namespace {

struct Guard {
  const char* name;
  // Runs its argument holding the lock.
  void (*hold)(const std::function<void()>& while_held);
  // Run in the child: 0 when what the lock guards served.
  int (*use)();
};

void PrintTo(const Guard& guard, std::ostream* out) { *out << guard.name; }

int released = 0;
const CallerError::Runtime kQueued{[]() noexcept { return false; }, [](void*) { ++released; }};

// EBICS objects whose locks are their own, made once, before any fork.
struct EbicsObjects {
  ebics::KeyRingPtr ring =
      std::make_shared<ebics::KeyRing>(std::make_unique<ebics::JsonStore>(), std::nullopt, std::nullopt);
  ebics::BankPtr bank = std::make_shared<ebics::Bank>(ring, "HOST", "https://127.0.0.1/");
  ebics::UserPtr user = std::make_shared<ebics::User>(ring, "PARTNER", "USER");
  ebics::EbicsKeyPtr key = ebics::EbicsKey::generate("X002", 1536);
  ebics::EbicsClientPtr client = std::make_shared<ebics::EbicsClient>(bank, nullptr);
};

const EbicsObjects& ebics_objects() {
  static const EbicsObjects* objects = new EbicsObjects();
  return *objects;
}

const Guard kGuards[] = {
    {"HolidayCache", sepa::calendar_testing::hold_holiday_cache,
     [] { return sepa::get_bank_holidays(2999).size() == 19 ? 0 : 1; }},
    {"FixedClock", sepa::clock::hold_fixed,
     [] {
       sepa::clock::set_fixed(DateTime{{2030, 1, 2}, 3, 4, 5, 0}, 0.0);
       return sepa::clock::today() == Date{2030, 1, 2} ? 0 : 1;
     }},
    {"LibcCalls", libc::hold_for_testing,
     [] {
       iconv_t cd = libc::iconv_open("UTF-8", "ISO-8859-1");
       if (cd == iconv_t(-1)) return 1;
       libc::iconv_close(cd);
       return libc::utc_time(86400).tm_mday == 2 ? 0 : 2;
     }},
    {"FoldersLookedAt", atomic_file_testing::hold_folders_remembered,
     [] {
       remove_leftovers_once(::testing::TempDir());
       return atomic_file_testing::folders_remembered() > 0 ? 0 : 1;
     }},
    {"KeyRingRegistry", ebics::keyring_testing::hold_registry,
     [] {
       const std::string path = ::testing::TempDir() + "/fork-guards-" + std::to_string(getpid()) + ".json";
       return ebics::open_keyring(path) == ebics::open_keyring(path) ? 0 : 1;
     }},
    {"CaBundle", ebics::transport_testing::hold_ca_bundle,
     [] {
       // Read under the lock before anything is sent: the missing file
       // ends the request there.
       ebics::set_default_ca_file(::testing::TempDir() + "/no-such-bundle.pem");
       try {
         ebics::urlopen("https://127.0.0.1:9/", std::nullopt, true, 5.0);
       } catch (const OSError&) { return 0; }
       return 1;
     }},
    {"EbicsBankKeys", [](const std::function<void()>& f) { ebics_objects().bank->hold_for_testing(f); },
     [] { return ebics_objects().bank->keys().empty() ? 0 : 1; }},
    {"EbicsUserKeys", [](const std::function<void()>& f) { ebics_objects().user->hold_for_testing(f); },
     [] { return ebics_objects().user->keys().empty() && !ebics_objects().user->manual_approval() ? 0 : 1; }},
    {"EbicsKeyChain", [](const std::function<void()>& f) { ebics_objects().key->hold_for_testing(f); },
     [] { return ebics_objects().key->cert_chain().empty() ? 0 : 1; }},
    {"EbicsClientSettings", [](const std::function<void()>& f) { ebics_objects().client->hold_for_testing(f); },
     [] { return ebics_objects().client->timeout_seconds() == 30 ? 0 : 1; }},
    {"DroppedCallerErrors", caller_error_testing::hold_queue,
     [] {
       int original = 0;
       { CallerError dropped("handler failed", &original, kQueued); }
       release_dropped();
       return released == 1 ? 0 : 1;
     }},
};

// How long the holder keeps the lock once the fork has begun. A fork that
// waits for it ends only after this; one that does not ends at once and
// the child finds the lock taken, held on past the fork. Its length only
// has to exceed the fork itself for that.
constexpr auto kHeldForFork = 250ms;

class ForkGuardTest : public ::testing::TestWithParam<Guard> {};

TEST_P(ForkGuardTest, ChildForkedWhileAnotherThreadHoldsItUsesWhatItGuards) {
  const Guard& guard = GetParam();
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, forking = false, forked = false;
  std::thread holder([&] {
    guard.hold([&] {
      std::unique_lock lock(mutex);
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return forking; });
      changed.wait_for(lock, kHeldForFork, [&] { return forked; });
    });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return held; });
    forking = true;
  }
  changed.notify_all();
  const pid_t child = fork();
  if (child == 0) _exit(guard.use());
  {
    std::lock_guard lock(mutex);
    forked = true;
  }
  changed.notify_all();
  holder.join();
  EXPECT_EQ(fork_child::exit_code_of(child), 0) << "99: the child hung on the lock";
}

INSTANTIATE_TEST_SUITE_P(Guards, ForkGuardTest, ::testing::ValuesIn(kGuards),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
