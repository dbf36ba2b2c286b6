# shellcheck shell=bash disable=SC2034 # the values are for the scripts that source this file
# The tools the scripts start, each as TOOL:PACKAGE with the Debian package
# that brings it: scripts/install-deps installs these packages, and the
# scripts that start the tools check for them (require_tools) by this list.
#
#   signing_tools   packaging/windows/sign and its tests' token (SoftHSM2, OpenSC)
#   windows_tools   scripts/windows-test, besides the signing tools

signing_tools=(osslsigncode:osslsigncode openssl:openssl msiinfo:msitools msibuild:msitools wixl:wixl
    softhsm2-util:softhsm2 pkcs11-tool:opensc strace:strace)
windows_tools=(wine:wine wineserver:wine xvfb-run:xvfb xauth:xauth xdotool:xdotool cmake:cmake
    ninja:ninja-build makensis:nsis 7z:p7zip-full)

# The packages of the tools given as TOOL:PACKAGE, one a line.
packages_of() { printf '%s\n' "${@#*:}"; }
