#include "lease.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "file_ops.h"

namespace {

// One try. EAGAIN: someone else has it open.
lease_result try_lease(int fd)
{
	if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0)
		return lease_result::held;
	switch (errno) {
	case EAGAIN:
	case EBUSY:
		return lease_result::open_elsewhere;
	case EACCES:
	case EPERM:
	case EINVAL:
	case ENOSYS:
		return lease_result::no_right;
	default:
		return lease_result::failed;
	}
}

// Wakes at the closes of the file open at fd; without a watch, the wait
// is a short sleep.
owned_fd watch_closes(int fd)
{
	owned_fd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
	if (!watch)
		return watch;
	char self[64];
	snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
	if (inotify_add_watch(watch.get(), self, IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0)
		(void)watch.close();
	return watch;
}

void drain(int watch)
{
	char events[4096];
	while (read(watch, events, sizeof events) > 0) {
	}
}

} // namespace

lease_result take_write_lease(int fd, lease_clock::time_point deadline, const volatile sig_atomic_t &stop)
{
	owned_fd watch;
	for (bool first = true;; first = false) {
		if (stop)
			return lease_result::stopped;
		if (watch)
			drain(watch.get());
		const lease_result r = try_lease(fd);
		if (r != lease_result::open_elsewhere)
			return r;
		const auto now = lease_clock::now();
		if (now >= deadline)
			return r;
		if (first)
			watch = watch_closes(fd);
		// A close wakes the wait at once; the time-out covers a close
		// between the try and the watch, and a missing watch.
		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
		struct pollfd p = {watch.get(), POLLIN, 0};
		const int ms = left < 5 ? int(left) + 1 : 5;
		if (poll(&p, watch ? 1 : 0, ms) < 0 && errno != EINTR)
			return lease_result::failed;
	}
}

wait_stretch::~wait_stretch()
{
	const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(lease_clock::now() - start_);
	budget_.left_ = spent < budget_.left_ ? budget_.left_ - spent : std::chrono::milliseconds(0);
}

bool lease_wanted(int fd)
{
	// While an opener waits, the lease reads as the kind it is to become.
	return fcntl(fd, F_GETLEASE) != F_WRLCK;
}

bool drop_lease(int fd)
{
	return fcntl(fd, F_SETLEASE, F_UNLCK) == 0;
}
