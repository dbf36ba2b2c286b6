/*
 * Runs a call and turns the device_link exception that ends it into a plain value tests can
 * compare, with the kind as text.
 */
#pragma once

#include "port_connection.h"

#include <QString>

// Which failure a call ended in, and what it told the operator.
struct Outcome {
    QString kind;
    QString description;
};

template <class Call> Outcome outcome_of(Call call)
{
    using namespace device_link;
    using namespace Qt::StringLiterals;
    // The first matching handler wins, so a derived type must be caught before its base. Other
    // exceptions pass through.
    try {
        call();
    } catch (const PortWriteTimeout &e) {
        return {u"PortWriteTimeout"_s, e.description()};
    } catch (const PortWriteCancelled &e) {
        return {u"PortWriteCancelled"_s, e.description()};
    } catch (const PortSettingError &e) {
        return {u"PortSettingError"_s, e.description()};
    } catch (const PortError &e) {
        return {u"PortError"_s, e.description()};
    } catch (const LinkFailure &e) {
        return {u"LinkFailure"_s, e.description()};
    }
    return {u"none"_s, QString()};
}
