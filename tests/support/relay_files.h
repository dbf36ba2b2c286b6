#pragma once

// The relays' side of the file protocol that RelayDevice speaks (see
// relay_device.h): a request in DIR/request as "SEQ command [argument]",
// the answer in DIR/reply, what arrived appended to DIR/received. Plain
// POSIX, as the relays run outside Qt and Wine.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace relay {

inline std::string system_error(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

inline void write_whole(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error(system_error("write"));
        data += n;
        size -= size_t(n);
    }
}

// Written beside the target and renamed over it, so a reader never sees half.
inline void replace_file(const std::string &path, const std::string &text)
{
    const std::string part = path + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush())
            throw std::runtime_error("cannot write " + part);
    }
    if (std::rename(part.c_str(), path.c_str()) != 0)
        throw std::runtime_error(system_error("rename " + part));
}

struct Request {
    std::string sequence;
    std::string command;
    std::string argument;
};

// The request waiting in `dir`, taken away so that it is served once.
inline std::optional<Request> take_request(const std::string &dir)
{
    const std::string path = dir + "/request";
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::string line;
    std::getline(in, line);
    in.close();
    ::unlink(path.c_str());
    Request request;
    std::istringstream(line) >> request.sequence >> request.command >> request.argument;
    return request;
}

inline void answer(const std::string &dir, const std::string &sequence, const std::string &outcome)
{
    replace_file(dir + "/reply", sequence + ' ' + outcome + '\n');
}

} // namespace relay
