#pragma once

#include <QString>

#include <optional>

// The description of the Failure that call throws, or nothing when it returns;
// any other exception goes on to the test framework.
template <class Failure, class Call> std::optional<QString> failure_of(Call &&call)
{
    try {
        call();
    } catch (const Failure &failure) {
        return failure.description();
    }
    return std::nullopt;
}
