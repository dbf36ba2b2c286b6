#pragma once

#include "device_messages.h"
#include "port_connection.h"

#include <QString>
#include <QTest>

// What a call ended in: the kind of failure it threw and the description the
// operator reads, or Kind::none when it returned. Any other exception goes on
// to the test framework.
struct Failure {
    enum class Kind { none, encode, port, setting, timeout, cancelled };
    Kind kind = Kind::none;
    QString description;
};

template <class Call> Failure failure_of(Call &&call)
{
    using namespace device_link;
    using Kind = Failure::Kind;
    try {
        call();
    } catch (const EncodeFailure &e) {
        return {Kind::encode, e.description()};
    } catch (const PortWriteTimeout &e) {
        return {Kind::timeout, e.description()};
    } catch (const PortWriteCancelled &e) {
        return {Kind::cancelled, e.description()};
    } catch (const PortSettingError &e) {
        return {Kind::setting, e.description()};
    } catch (const PortError &e) {
        return {Kind::port, e.description()};
    }
    return {};
}

// So that a failed comparison names the kinds.
template <> inline char *QTest::toString(const Failure::Kind &t)
{
    using Kind = Failure::Kind;
    switch (t) {
    case Kind::none: return qstrdup("none (returned)");
    case Kind::encode: return qstrdup("EncodeFailure");
    case Kind::port: return qstrdup("PortError");
    case Kind::setting: return qstrdup("PortSettingError");
    case Kind::timeout: return qstrdup("PortWriteTimeout");
    case Kind::cancelled: return qstrdup("PortWriteCancelled");
    }
    return qstrdup("?");
}
