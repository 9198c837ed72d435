#!/bin/sh
# quilvpn-install-update ARCHIVE LENGTH SHA256: installs the update the app downloaded and checked
# over the installation this script belongs to (<prefix>/libexec/quilvpn-install-update).
#
# The archive lies in the user's folder, where any program of the user can replace it after the
# app's check. So this step, as root, copies at most LENGTH bytes of it into a folder only root
# can reach, checks the copy's SHA-256 against the digest the app verified with the release's
# signature, and unpacks that very copy. The installation must be root's alone: root unpacking
# into folders a user can change could be led to write elsewhere. Run by a user, the script runs
# itself again through sudo; in a root shell it needs no sudo.
set -eu

fail() {
    printf 'quilvpn-install-update: %s\n' "$1" >&2
    exit "$2"
}

[ "$#" -eq 3 ] || fail "использование: quilvpn-install-update АРХИВ ДЛИНА SHA256" 64
archive=$1
length=$2
digest=$3
case $length in
    '' | *[!0-9]*) fail "длина архива должна быть числом" 64 ;;
esac
case $digest in
    *[!0-9a-f]*) fail "SHA-256 должен состоять из 64 шестнадцатеричных цифр" 64 ;;
esac
[ "${#digest}" -eq 64 ] || fail "SHA-256 должен состоять из 64 шестнадцатеричных цифр" 64

self=$(readlink -f -- "$0")
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || fail "выполните команду от имени root" 77
    exec sudo -- "$self" "$@"
fi

prefix=$(dirname -- "$(dirname -- "$self")")
for folder in "$prefix" "$prefix/bin" "$prefix/lib"; do
    if [ ! -d "$folder" ] || [ -L "$folder" ] || [ "$(stat -c %u -- "$folder")" != 0 ] ||
        [ -n "$(find "$folder" -maxdepth 0 -perm /022)" ]; then
        fail "папка $folder должна принадлежать root и быть закрыта для записи другим" 78
    fi
done

umask 077
# Inside the installation: its folders were just found to be root's alone.
work=$(mktemp -d "$prefix/.install-update.XXXXXXXX")
trap 'rm -rf -- "$work"' EXIT
trap 'exit 130' HUP INT TERM
copy=$work/update.tar.gz
head -c "$length" -- "$archive" >"$copy" || fail "не удалось прочитать архив обновления" 1
printf '%s  %s\n' "$digest" "$copy" | sha256sum -c --status - ||
    fail "архив обновления изменился после проверки в приложении; ничего не установлено" 1
tar -xzf "$copy" -C "$prefix" --no-same-owner || fail "не удалось распаковать обновление" 1
printf '%s\n' "Обновление установлено. Перезапустите Quilmar."
