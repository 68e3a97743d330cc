// Test support for the real keyring daemon of scripts/with-keyring.sh: the desktop's password
// prompt played by gcr's mock prompter, and locking the default collection as a screen lock or
// the user would.
#pragma once

#include <chrono>
#include <string>

namespace platform::testing {

// The password with which scripts/with-keyring.sh created the login collection.
inline constexpr char kTestKeyringPassword[] = "dz-test-keyring-password";

// Starts the mock prompter (once per process) and a keyring daemon that asks it for passwords
// in place of the running one. Call it before the test's first keyring use. False when that
// fails.
bool StartPrompter();
// The same for a desktop on which no keyring was ever made: the new daemon keeps its keyrings
// in an empty folder and unlocks nothing, so storing a secret first needs a keyring created,
// which prompts for its new password. One of the two per process.
bool StartFreshDesktopKeyring();
// The next prompt: answered with the password or declined, after `delay` (a person typing).
void ExpectPassword(std::chrono::milliseconds delay = {});
void ExpectDecline();
// Whether a prompt is open now; whether an expected prompt has not happened yet.
bool Prompting();
bool Expecting();

// Locks the default collection over D-Bus. False when that fails.
bool LockDefaultCollection();

// Stops the daemon that StartPrompter started (SIGSTOP), as a service that no longer answers,
// and lets it go on again (SIGCONT). False when it could not be found or signalled.
bool PauseService();
bool ResumeService();

}  // namespace platform::testing
