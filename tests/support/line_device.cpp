/*
 * Chooses the line behind a suite: a relay's if KELVARO_RELAY_DIR is set, otherwise a
 * pseudo-terminal on Unix and an exception elsewhere. The base methods here throw, so a line that
 * offers these abilities must override them.
 */
#include "line_device.h"

#include "relay_device.h"

#ifdef Q_OS_UNIX
#include "pty_line.h"
#endif

#include <stdexcept>

int LineDevice::holders()
{
    throw std::logic_error("this line cannot count its holders");
}

void LineDevice::refuse_opening()
{
    throw std::logic_error("this line cannot refuse opening");
}

bool relayed()
{
    return qEnvironmentVariableIsSet("KELVARO_RELAY_DIR");
}

std::unique_ptr<LineDevice> plug_device(LineDevice::Kind kind)
{
    if (relayed())
        return std::make_unique<RelayDevice>(kind);
#ifdef Q_OS_UNIX
    // `kind` has no effect on this branch.
    return std::make_unique<PtyLine>();
#else
    throw std::runtime_error("no device: run this under scripts/windows-test");
#endif
}
