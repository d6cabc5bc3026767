#include "terminal.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(Terminal, NoneWithoutATerminalOnStandardOutput)
{
	if (isatty(STDOUT_FILENO))
		GTEST_SKIP() << "standard output is a terminal: it would be taken over";
	EXPECT_EQ(terminal::take_over(), nullptr);
}

TEST(RefreshThread, CallsFromItsOwnThreadUntilStopped)
{
	std::atomic<int> calls{0};
	std::atomic<bool> other_thread{true}, signals_blocked{true};
	const std::thread::id caller = std::this_thread::get_id();
	refresh_thread refresh;
	ASSERT_TRUE(refresh.start(33000000, [&] {
		if (std::this_thread::get_id() == caller)
			other_thread = false;
		sigset_t mask;
		if (pthread_sigmask(SIG_SETMASK, nullptr, &mask) != 0 || !sigismember(&mask, SIGINT) ||
		    !sigismember(&mask, SIGTERM))
			signals_blocked = false;
		calls.fetch_add(1);
	}));
	EXPECT_TRUE(refresh.running());
	EXPECT_FALSE(refresh.start(33000000, [] {})); // one at a time
	for (int waited = 0; calls.load() < 3 && waited < 500; ++waited)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	refresh.stop();
	EXPECT_FALSE(refresh.running());
	const int taken = calls.load();
	EXPECT_GE(taken, 3);
	EXPECT_TRUE(other_thread.load());
	EXPECT_TRUE(signals_blocked.load()); // the program's own thread takes them
	// Stopped means stopped.
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_EQ(calls.load(), taken);
	refresh.stop(); // none runs: nothing
	EXPECT_TRUE(refresh.start(33000000, [] {})); // and it can start again
}

} // namespace
