// The far end of the QEMU guest's serial devices in the real-driver stage
// (scripts/driver-test): a 16550 ("uart"), a PCI UART ("pci") and an FTDI USB
// adapter ("usb"), whose host ends are unix sockets, and QMP to pull the last
// two out and put them back. It speaks tests/wine/pty_relay's file protocol in
// DIR: requests in DIR/request as "SEQ command [arg]", answered in DIR/reply
// with "SEQ done", "SEQ done ANSWER" or "SEQ failed: why"; what arrives from
// the current device is appended to DIR/received.
//   plug [KIND]  makes KIND (uart if none) the current device, putting it back
//                first if it was pulled out; empties DIR/received, reads at
//                full speed again; answers the device's path in the guest
//   unplug       pulls the current device out (pci, usb), answered once QEMU
//                and the guest have both let go of it
//   stall        stops reading the current device, so its line fills up
//   resume       reads it again, at full speed
//   pace N       reads it at N bytes a second, in slices every 10 ms (0: at full speed)
//   held         answers how many bytes have left the guest for the current
//                device: those in DIR/received and those still in its socket
//   talk         sends the current device 64 KiB, as a chatty device would, a
//                few bytes at a time as QEMU takes them (until the next plug)
//   quit         ends the relay
// The devices that are not current are read all the same and their bytes
// dropped. The FTDI is never stalled or paced: QEMU's usb-serial writes to its
// socket blocking, and a full socket freezes the whole guest.
// The guest's init records every tty the guest adds or removes in
// DIR/guest-ttys ("ACTION NAME DEVPATH"): plug and unplug wait for it.
// The guest is held (qemu -S) until every socket is connected: the FTDI only
// shows up in the guest once something is connected to its host end.
// usage: guest_relay DIR SOCKETS   (SOCKETS holds uart.sock, pci.sock, usb.sock, qmp.sock)
#include "paced_reader.h"
#include "relay_files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using relay::system_error;
using relay::write_whole;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto slice = PacedReader::slice;
constexpr size_t talk_size = 64 * 1024;
constexpr size_t talk_step = 64;

const Clock::time_point started = Clock::now();

// One line of the relay's log, stamped with the seconds since it started.
void note(const std::string &line)
{
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::fprintf(stderr, "guest_relay %7.3f: %s\n", seconds, line.c_str());
}

// QEMU makes its sockets as it starts up: tried again until `patience` runs out.
int connect_unix(const std::string &path, Clock::duration patience)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + path);
    std::copy(path.begin(), path.end(), address.sun_path);
    const auto deadline = Clock::now() + patience;
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw std::runtime_error(system_error("socket"));
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            return fd;
        }
        const std::string why = system_error("connect " + path);
        ::close(fd);
        if (Clock::now() > deadline)
            throw std::runtime_error(why);
        std::this_thread::sleep_for(50ms);
    }
}

// The value of "key": "value" in one line of QEMU's JSON, enough for QMP's answers.
std::string json_string(std::string_view line, std::string_view key)
{
    const std::string opening = "\"" + std::string(key) + "\": \"";
    const size_t start = line.find(opening);
    if (start == std::string_view::npos)
        return {};
    const size_t from = start + opening.size();
    return std::string(line.substr(from, line.find('"', from) - from));
}

class Qmp {
public:
    struct Answer {
        bool ok;
        std::string error;
    };

    explicit Qmp(int fd) : fd_(fd)
    {
        while (!greeted_)
            wait_readable(10s, "QMP greeting");
        execute("qmp_capabilities");
    }

    ~Qmp() { ::close(fd_); }
    Qmp(const Qmp &) = delete;
    Qmp &operator=(const Qmp &) = delete;

    int fd() const { return fd_; }

    // Waits for the answer: only for commands QEMU answers at once.
    void execute(std::string_view command)
    {
        send(command);
        while (!answer_)
            wait_readable(10s, command);
        if (!answer_->ok)
            throw std::runtime_error("QMP " + std::string(command) + ": " + answer_->error);
        answer_.reset();
    }

    void send(std::string_view command, std::string_view arguments = {})
    {
        answer_.reset();
        std::string line = R"({"execute": ")" + std::string(command) + '"';
        if (!arguments.empty())
            line += R"(, "arguments": )" + std::string(arguments);
        line += "}\n";
        write_whole(fd_, line.data(), line.size());
    }

    // False once QEMU has gone.
    bool read_available()
    {
        std::array<char, 4096> chunk{};
        for (;;) {
            const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
            if (n == 0)
                return false;
            if (n < 0)
                return errno == EAGAIN || errno == EINTR;
            buffer_.append(chunk.data(), size_t(n));
            for (size_t end; (end = buffer_.find('\n')) != std::string::npos; buffer_.erase(0, end + 1))
                take(std::string_view(buffer_).substr(0, end));
        }
    }

    std::optional<Answer> take_answer() { return std::exchange(answer_, std::nullopt); }

    bool take_deleted(const std::string &id) { return deleted_.erase(id) > 0; }

private:
    void take(std::string_view line)
    {
        if (line.find(R"("QMP")") != std::string_view::npos)
            greeted_ = true;
        else if (line.find(R"("return")") != std::string_view::npos)
            answer_ = Answer{true, {}};
        else if (line.find(R"("error")") != std::string_view::npos)
            answer_ = Answer{false, json_string(line, "desc")};
        else if (json_string(line, "event") == "DEVICE_DELETED")
            deleted_.insert(json_string(line, "device"));
    }

    void wait_readable(Clock::duration limit, std::string_view what)
    {
        pollfd ready{fd_, POLLIN, 0};
        const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
        if (::poll(&ready, 1, ms) <= 0 || !read_available())
            throw std::runtime_error("QMP did not answer " + std::string(what));
    }

    int fd_;
    std::string buffer_;
    bool greeted_ = false;
    std::optional<Answer> answer_;
    std::set<std::string> deleted_;
};

// What the guest's init records in DIR/guest-ttys, one line an event.
class GuestTtys {
public:
    explicit GuestTtys(std::string path) : path_(std::move(path)) {}

    std::streamoff mark() const
    {
        std::ifstream in(path_, std::ios::ate);
        return in ? std::streamoff(in.tellg()) : 0;
    }

    // Whether, since `from`, the guest has done ACTION to NAME, under a DEVPATH starting with `under`.
    bool seen(std::streamoff from, std::string_view action, std::string_view name,
              std::string_view under) const
    {
        std::ifstream in(path_);
        if (!in || !in.seekg(from))
            return false;
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string got_action;
            std::string got_name;
            std::string devpath;
            words >> got_action >> got_name >> devpath;
            if (got_action == action && got_name == name && devpath.starts_with(under))
                return true;
        }
        return false;
    }

private:
    std::string path_;
};

struct Kind {
    std::string_view name;
    std::string_view tty;
    std::string_view device_add; // QMP's arguments to put it back; empty where it cannot be pulled out
    bool always_read;
};

// The device ids and chardev ids of scripts/driver-test's QEMU command line.
constexpr std::array<Kind, 3> kinds{{
    {"uart", "ttyS1", "", false},
    {"pci", "ttyS2", R"({"driver": "pci-serial", "id": "pci", "chardev": "pci"})", false},
    {"usb", "ttyUSB0", R"({"driver": "usb-serial", "id": "usb", "chardev": "usb", "bus": "xhci.0"})", true},
}};

struct Device {
    const Kind *kind;
    int socket;
    bool plugged = true;
    std::string to_send;
};

class Relay {
public:
    Relay(std::string dir, const std::string &sockets) : dir_(std::move(dir)), ttys_(dir_ + "/guest-ttys")
    {
        received_ = ::open((dir_ + "/received").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (received_ < 0)
            throw std::runtime_error(system_error("open received"));
        for (const Kind &kind : kinds)
            devices_.push_back(
                {&kind, connect_unix(sockets + '/' + std::string(kind.name) + ".sock", 20s), true, {}});
        qmp_.emplace(connect_unix(sockets + "/qmp.sock", 20s));
        qmp_->execute("cont");
        note("every socket connected, the guest runs");
    }

    ~Relay()
    {
        for (const Device &device : devices_)
            ::close(device.socket);
        ::close(received_);
    }

    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    void run()
    {
        while (!quit_) {
            std::vector<pollfd> watched;
            for (const Device &device : devices_)
                watched.push_back({device.socket, short(reads_freely(device) ? POLLIN : 0), 0});
            watched.push_back({qmp_->fd(), POLLIN, 0});
            if (::poll(watched.data(), watched.size(), int(slice.count())) < 0 && errno != EINTR)
                throw std::runtime_error(system_error("poll"));

            for (size_t i = 0; i < devices_.size(); ++i) {
                if ((watched[i].revents & (POLLHUP | POLLERR)) != 0) {
                    note("QEMU closed " + std::string(devices_[i].kind->name) + "'s socket");
                    return;
                }
                if ((watched[i].revents & POLLIN) != 0)
                    read_from(devices_[i], SIZE_MAX);
                keep_talking(devices_[i]);
            }
            read_paced();
            if ((watched.back().revents & (POLLIN | POLLHUP)) != 0 && !qmp_->read_available()) {
                note("QEMU has gone");
                return;
            }
            if (pending_)
                finish_pending();
            else
                serve_request();
        }
    }

private:
    // A request whose answer waits for QEMU or the guest; the devices are read meanwhile.
    struct Pending {
        std::string sequence;
        std::string what;
        Clock::time_point deadline;
        std::function<std::optional<std::string>()> outcome;
    };

    Device &current() { return devices_[current_]; }

    bool reads_freely(const Device &device) const
    {
        return &device != &devices_[current_] || reader_.at_full_speed();
    }

    // Reads what the socket holds, up to `limit` bytes; only the current device's are kept.
    size_t read_from(Device &device, size_t limit)
    {
        std::array<char, 65536> buffer{};
        size_t got = 0;
        while (got < limit) {
            const ssize_t n = ::read(device.socket, buffer.data(), std::min(buffer.size(), limit - got));
            if (n <= 0)
                break;
            if (&device == &current()) {
                write_whole(received_, buffer.data(), size_t(n));
                received_count_ += size_t(n);
            }
            got += size_t(n);
        }
        return got;
    }

    void read_paced()
    {
        if (reader_.at_full_speed())
            return;
        if (const size_t allowed = reader_.allowance())
            reader_.took(read_from(current(), allowed));
    }

    // A few bytes at a time, each once QEMU has taken the last: what is still in
    // the socket when the next test plugs would reach that test's line.
    void keep_talking(Device &device)
    {
        int unread = 0;
        if (device.to_send.empty() || ::ioctl(device.socket, TIOCOUTQ, &unread) != 0 || unread > 0)
            return;
        const ssize_t n =
            ::write(device.socket, device.to_send.data(), std::min(device.to_send.size(), talk_step));
        if (n > 0)
            device.to_send.erase(0, size_t(n));
    }

    void reset_reading()
    {
        reader_.resume();
        for (Device &device : devices_)
            device.to_send.clear();
        read_from(current(), SIZE_MAX);
        if (::ftruncate(received_, 0) != 0)
            throw std::runtime_error(system_error("ftruncate received"));
        received_count_ = 0;
    }

    std::string guest_path() { return "/dev/" + std::string(current().kind->tty); }

    void plug(const std::string &sequence, std::string_view name)
    {
        const auto chosen = std::find_if(kinds.begin(), kinds.end(), [&](const Kind &kind) {
            return kind.name == (name.empty() ? "uart" : name);
        });
        if (chosen == kinds.end())
            throw std::runtime_error("no device " + std::string(name) + " (uart, pci, usb)");
        current_ = size_t(chosen - kinds.begin());
        reset_reading();
        if (current().plugged) {
            settle(sequence);
            return;
        }
        const std::streamoff mark = ttys_.mark();
        qmp_->send("device_add", current().kind->device_add);
        Device &device = current();
        wait(sequence, "putting " + std::string(device.kind->name) + " back",
             [this, &device, mark, added = false]() mutable -> std::optional<std::string> {
                 if (!added) {
                     const auto answer = qmp_->take_answer();
                     if (answer && !answer->ok)
                         return "failed: device_add: " + answer->error;
                     added = answer.has_value();
                 }
                 // The 8250 core swaps its placeholder port for the PCI one: wait for the real one.
                 if (!added || !ttys_.seen(mark, "add", device.kind->tty, "/devices/pci"))
                     return std::nullopt;
                 device.plugged = true;
                 return "done " + guest_path();
             });
    }

    // What the line still carried from before this plug (QEMU hands on what
    // its UART held once the socket has room again) must not reach the next
    // test: the answer waits until the line has been quiet for a moment.
    void settle(const std::string &sequence)
    {
        wait(sequence, "letting the line settle",
             [this, count = received_count_,
              quiet_since = Clock::now()]() mutable -> std::optional<std::string> {
                 if (received_count_ != count) {
                     count = received_count_;
                     quiet_since = Clock::now();
                 }
                 if (Clock::now() - quiet_since < 100ms)
                     return std::nullopt;
                 reset_reading();
                 return "done " + guest_path();
             });
    }

    void unplug(const std::string &sequence)
    {
        Device &device = current();
        if (device.kind->device_add.empty())
            throw std::runtime_error(std::string(device.kind->name) + " cannot be pulled out");
        if (!device.plugged)
            throw std::runtime_error(std::string(device.kind->name) + " is already out");
        const std::streamoff mark = ttys_.mark();
        const std::string id(device.kind->name);
        qmp_->take_deleted(id);
        qmp_->send("device_del", R"({"id": ")" + id + "\"}");
        wait(sequence, "pulling " + id + " out",
             [this, &device, id, mark, asked = false,
              deleted = false]() mutable -> std::optional<std::string> {
                 if (!asked) {
                     const auto answer = qmp_->take_answer();
                     if (answer && !answer->ok)
                         return "failed: device_del: " + answer->error;
                     asked = answer.has_value();
                 }
                 deleted = deleted || qmp_->take_deleted(id);
                 if (!asked || !deleted || !ttys_.seen(mark, "remove", device.kind->tty, ""))
                     return std::nullopt;
                 device.plugged = false;
                 return "done";
             });
    }

    void refuse_on_usb(std::string_view command)
    {
        if (current().kind->always_read)
            throw std::runtime_error(
                std::string(command)
                + " on usb would freeze the guest: QEMU's usb-serial blocks on a full socket");
    }

    size_t held()
    {
        int waiting = 0;
        if (::ioctl(current().socket, FIONREAD, &waiting) != 0)
            throw std::runtime_error(system_error("FIONREAD"));
        return received_count_ + size_t(waiting);
    }

    void wait(const std::string &sequence, std::string what,
              std::function<std::optional<std::string>()> outcome)
    {
        pending_ = Pending{sequence, std::move(what), Clock::now() + 20s, std::move(outcome)};
        finish_pending();
    }

    void finish_pending()
    {
        std::optional<std::string> outcome = pending_->outcome();
        if (!outcome && Clock::now() > pending_->deadline)
            outcome = "failed: timed out " + pending_->what;
        if (outcome) {
            const std::string sequence = pending_->sequence;
            pending_.reset();
            answer(sequence, *outcome);
        }
    }

    void answer(const std::string &sequence, const std::string &outcome)
    {
        note(sequence + ' ' + outcome);
        relay::answer(dir_, sequence, outcome);
    }

    void serve_request()
    {
        const auto request = relay::take_request(dir_);
        if (!request)
            return;
        const auto &[sequence, command, argument] = *request;
        note(sequence + ' ' + command + ' ' + argument);
        std::string outcome = "done";
        try {
            if (command == "plug") {
                plug(sequence, argument);
                return;
            }
            if (command == "unplug") {
                unplug(sequence);
                return;
            }
            if (command == "stall") {
                refuse_on_usb(command);
                reader_.stall();
            } else if (command == "resume") {
                reader_.resume();
            } else if (command == "pace") {
                refuse_on_usb(command);
                reader_.pace(std::stoul(argument));
            } else if (command == "held") {
                outcome += ' ' + std::to_string(held());
            } else if (command == "talk") {
                current().to_send.append(talk_size, 'L');
            } else if (command == "quit") {
                quit_ = true;
            } else {
                outcome = "failed: unknown command " + command;
            }
        } catch (const std::exception &e) {
            outcome = std::string("failed: ") + e.what();
        }
        answer(sequence, outcome);
    }

    std::string dir_;
    GuestTtys ttys_;
    int received_ = -1;
    std::vector<Device> devices_;
    std::optional<Qmp> qmp_;
    size_t current_ = 0;
    PacedReader reader_;
    size_t received_count_ = 0;
    std::optional<Pending> pending_;
    bool quit_ = false;
};

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: guest_relay DIR SOCKETS\n");
        return 2;
    }
    try {
        Relay relay(argv[1], argv[2]);
        relay.run();
    } catch (const std::exception &e) {
        note(e.what());
        return 1;
    }
    return 0;
}
