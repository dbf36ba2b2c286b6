# shellcheck shell=bash disable=SC2034 # the values are for the scripts that source this file
# Sourced by the tests that sign (tests/scripts/windows_sign, scripts/windows-test).
# make_signing_keys DIR makes in DIR, for this run only, both kinds of key
# that packaging/windows/sign takes, each with a code-signing certificate
# valid for two days: a PKCS#12 file, and a key generated inside a SoftHSM2
# token (it never leaves it; its certificate is made through OpenSSL's pkcs11
# engine). It sets
#   pkcs12_keys, pkcs11_keys                the settings, NAME=VALUE, for env
#   pkcs12_certificate, pkcs11_certificate  the certificates (PEM)
#   pkcs12_secret, pkcs11_secret            the files with the password and the PIN
#   pkcs11_module, pkcs11_uri               the token's module and the key's URI
# The secrets are random, so that a search for them cannot match by chance.
# Needs scripts/install-deps --signing.

make_signing_keys() {
    local keys=$1
    # Each step says when it fails: a caller's || turns off set -e in here.
    mkdir -p "$keys/tokens" || return 1
    pkcs12_secret=$keys/password pkcs11_secret=$keys/pin
    pkcs12_certificate=$keys/p12-certificate.pem pkcs11_certificate=$keys/p11-certificate.pem
    pkcs11_module=/usr/lib/softhsm/libsofthsm2.so
    pkcs11_uri='pkcs11:token=kelvaro;object=code%20signing;type=private'
    openssl rand -hex 16 > "$pkcs12_secret" && openssl rand -hex 12 > "$pkcs11_secret" || return 1

    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$keys/key.pem" -out "$pkcs12_certificate" -days 2 \
        -subj "/CN=Kelvaro test signing" -addext extendedKeyUsage=codeSigning -addext keyUsage=digitalSignature \
        2>/dev/null || return 1
    openssl pkcs12 -export -in "$pkcs12_certificate" -inkey "$keys/key.pem" -out "$keys/signing.p12" \
        -passout "file:$pkcs12_secret" || return 1
    rm "$keys/key.pem"
    pkcs12_keys=("KELVARO_SIGN_PKCS12=$keys/signing.p12" "KELVARO_SIGN_PASSWORD_FILE=$pkcs12_secret")

    local conf=$keys/softhsm2.conf
    printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$keys/tokens" > "$conf"
    # The PINs go to pkcs11-tool through its environment, as the signing's do
    # through a file: none of them is ever on a command line.
    SOFTHSM2_CONF=$conf SO_PIN=$(openssl rand -hex 8) PIN=$(cat "$pkcs11_secret") sh -c '
        pkcs11-tool --module "$1" --init-token --label kelvaro --so-pin env:SO_PIN &&
        pkcs11-tool --module "$1" --token-label kelvaro --login --login-type so --so-pin env:SO_PIN \
            --init-pin --pin env:PIN &&
        pkcs11-tool --module "$1" --token-label kelvaro --login --pin env:PIN --keypairgen --key-type rsa:2048 \
            --id 01 --label "code signing"' sh "$pkcs11_module" > "$keys/token.log" 2>&1 ||
        { cat "$keys/token.log"; return 1; }
    # The engine's pin-source takes the whole file, line end and all.
    tr -d '\n' < "$pkcs11_secret" > "$keys/bare-pin"
    printf 'openssl_conf = init\n[init]\nengines = engines\n[engines]\npkcs11 = pkcs11\n[pkcs11]\nMODULE_PATH = %s\n' \
        "$pkcs11_module" > "$keys/openssl.cnf"
    SOFTHSM2_CONF=$conf OPENSSL_CONF=$keys/openssl.cnf openssl req -new -x509 -days 2 -subj "/CN=Kelvaro test token" \
        -addext extendedKeyUsage=codeSigning -addext keyUsage=digitalSignature -engine pkcs11 -keyform engine \
        -key "$pkcs11_uri;pin-source=file:$keys/bare-pin" -out "$pkcs11_certificate" > "$keys/certificate.log" 2>&1 ||
        { cat "$keys/certificate.log"; return 1; }
    rm "$keys/bare-pin"
    pkcs11_keys=("KELVARO_SIGN_PKCS11_MODULE=$pkcs11_module" "KELVARO_SIGN_PKCS11_KEY=$pkcs11_uri"
        "KELVARO_SIGN_PKCS11_PIN_FILE=$pkcs11_secret" "KELVARO_SIGN_CERTIFICATE=$pkcs11_certificate"
        "SOFTHSM2_CONF=$conf")
}
