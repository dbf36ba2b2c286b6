// The device for the Windows tests under Wine. It owns a pseudo-terminal whose
// slave Wine maps as a COM port (through the symbolic link DIR/com1), keeps
// everything that arrives on the master in DIR/received, and obeys requests the
// Windows side leaves in DIR/request ("N command", answered in DIR/reply with
// "N done", "N done ANSWER" or "N failed: why"):
//   plug [KIND]  a fresh pseudo-terminal behind DIR/com1 (the old one is
//            unplugged), DIR/received emptied; answers COM1 whatever KIND asks
//   pace N   reads N bytes a second, steadily (0: as fast as they come)
//   held     answers how many bytes have left the tool: read, or waiting on the master
//   unplug   closes the master, as when the device is pulled out
//   stall    stops reading, so the line fills up
//   talk     sends the tool as much as the line takes, as a chatty device would
//   forbid   takes all permissions off the slave, so opening it is refused
//   resume   reads again, at full speed
//   settings answers with the line settings, as "115200 8N1 no flow control"
//   holders  answers how many descriptors other processes hold on the slave
//   quit     ends the relay
// usage: pty_relay DIR
#include "line_settings.h"
#include "paced_reader.h"
#include "relay_files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using relay::system_error;
using relay::write_whole;

class Relay {
public:
    explicit Relay(std::string dir) : dir_(std::move(dir))
    {
        received_ = ::open((dir_ + "/received").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (received_ < 0)
            throw std::runtime_error(system_error("open received"));
        plug();
    }

    ~Relay()
    {
        unplug();
        ::close(received_);
    }

    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    void run()
    {
        std::array<char, 65536> buffer{};
        while (!quit_) {
            // At full speed the master is waited on; at a pace it is read once a slice.
            const bool waiting = master_ >= 0 && reader_.at_full_speed();
            pollfd ready{master_, POLLIN, 0};
            const int polled = ::poll(&ready, waiting ? 1 : 0, int(PacedReader::slice.count()));
            if (polled < 0 && errno != EINTR)
                throw std::runtime_error(system_error("poll"));
            const bool readable = waiting ? polled > 0 && (ready.revents & POLLIN) : master_ >= 0;
            const size_t allowed = readable ? reader_.allowance() : 0;
            if (allowed > 0) {
                const ssize_t n = ::read(master_, buffer.data(), std::min(allowed, buffer.size()));
                reader_.took(n > 0 ? size_t(n) : 0);
                if (n > 0)
                    write_whole(received_, buffer.data(), size_t(n));
            }
            serve_request();
        }
    }

private:
    void plug()
    {
        unplug();
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            throw std::runtime_error(system_error("posix_openpt"));
        const char *slave = ::ptsname(master_);
        if (slave == nullptr)
            throw std::runtime_error(system_error("ptsname"));
        slave_ = slave;
        // Held so the master sees no hang-up while the tool closes and reopens.
        keepalive_ = ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        if (keepalive_ < 0 || ::tcgetattr(keepalive_, &raw) != 0)
            throw std::runtime_error(system_error("open slave"));
        ::cfmakeraw(&raw);
        if (::tcsetattr(keepalive_, TCSANOW, &raw) != 0)
            throw std::runtime_error(system_error("tcsetattr"));

        const std::string link = dir_ + "/com1";
        const std::string part = link + ".part";
        ::unlink(part.c_str());
        if (::symlink(slave, part.c_str()) != 0 || std::rename(part.c_str(), link.c_str()) != 0)
            throw std::runtime_error(system_error("symlink " + link));
        reader_.resume();
        if (::ftruncate(received_, 0) != 0)
            throw std::runtime_error(system_error("ftruncate"));
    }

    void unplug()
    {
        if (master_ >= 0)
            ::close(master_);
        if (keepalive_ >= 0)
            ::close(keepalive_);
        master_ = keepalive_ = -1;
    }

    void talk() const
    {
        const std::string chatter(4096, 'L');
        for (int round = 0; round < 64; ++round) {
            if (::write(master_, chatter.data(), chatter.size()) <= 0)
                break;
        }
    }

    std::string line_settings() const
    {
        termios line{};
        if (keepalive_ < 0 || ::tcgetattr(keepalive_, &line) != 0)
            throw std::runtime_error(system_error("tcgetattr"));
        return line_settings_of(line);
    }

    long long held() const
    {
        int unread = 0;
        if (master_ >= 0)
            ::ioctl(master_, FIONREAD, &unread);
        struct stat st {};
        return (::fstat(received_, &st) == 0 ? st.st_size : 0) + unread;
    }

    // Wine's server and its clients hold a descriptor for every open handle.
    // Once unplugged, the slave's name is free for the next pseudo-terminal
    // anyone opens (another relay's, say): only descriptors on this one, its
    // name now marked deleted, are counted then.
    int holders() const
    {
        const std::string held = master_ >= 0 ? slave_ : slave_ + " (deleted)";
        namespace fs = std::filesystem;
        const std::string self = std::to_string(::getpid());
        int count = 0;
        std::error_code error;
        for (fs::directory_iterator process("/proc", error), end; !error && process != end;
             process.increment(error)) {
            const std::string pid = process->path().filename();
            if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self)
                continue;
            std::error_code gone;
            for (fs::directory_iterator fd(process->path() / "fd", gone); !gone && fd != end;
                 fd.increment(gone)) {
                std::error_code unreadable;
                const std::string target = fs::read_symlink(fd->path(), unreadable);
                if (target == held)
                    ++count;
            }
        }
        return count;
    }

    void serve_request()
    {
        const auto request = relay::take_request(dir_);
        if (!request)
            return;
        const std::string &command = request->command;
        std::string outcome = "done";
        try {
            if (command == "plug") {
                plug();
                outcome += " COM1";
            } else if (command == "pace") {
                reader_.pace(std::stoul(request->argument));
            } else if (command == "held") {
                outcome += ' ' + std::to_string(held());
            } else if (command == "unplug") {
                unplug();
            } else if (command == "talk") {
                talk();
            } else if (command == "forbid") {
                if (::chmod(slave_.c_str(), 0) != 0)
                    throw std::runtime_error(system_error("chmod " + slave_));
            } else if (command == "stall") {
                reader_.stall();
            } else if (command == "resume") {
                reader_.resume();
            } else if (command == "settings") {
                outcome += ' ' + line_settings();
            } else if (command == "holders") {
                outcome += ' ' + std::to_string(holders());
            } else if (command == "quit") {
                quit_ = true;
            } else {
                outcome = "failed: unknown command " + command;
            }
        } catch (const std::exception &e) {
            outcome = std::string("failed: ") + e.what();
        }
        relay::answer(dir_, request->sequence, outcome);
    }

    std::string dir_;
    std::string slave_;
    int received_ = -1;
    int master_ = -1;
    int keepalive_ = -1;
    PacedReader reader_;
    bool quit_ = false;
};

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: pty_relay DIR\n");
        return 2;
    }
    try {
        Relay relay(argv[1]);
        relay.run();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "pty_relay: %s\n", e.what());
        return 1;
    }
    return 0;
}
