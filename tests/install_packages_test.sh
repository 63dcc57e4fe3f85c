#!/usr/bin/env bash
# install_packages_test.sh SCRIPT: runs tools/install-packages.sh against a
# stand-in dpkg, dpkg-query and apt-get (first on PATH), each case with a
# set of installed packages of its own, and checks what it asks apt-get to
# install. A package of another architecture must not stand in for the
# machine's own, nor the machine's own for another's.
set -euo pipefail
script=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin"

# dpkg-query -W -f=FORMAT NAME[:ARCH]: a line for each installed instance
# of NAME (of that architecture, where one is named) listed in
# $PACKAGES_INSTALLED ("name:arch" words), in FORMAT's form.
cat >"$scratch/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
format=${2#-f=} name=$3 found=0
for entry in $PACKAGES_INSTALLED; do
    if [[ $name == *:* ]]; then
        [[ $entry == "$name" ]] || continue
    else
        [[ ${entry%%:*} == "$name" ]] || continue
    fi
    line=${format//'${Architecture}'/${entry##*:}}
    line=${line//'${Status}'/install ok installed}
    # A pause before each later line, as a real query that is read from a
    # pipe may be slower than its reader: a reader that stops at the first
    # match then cuts it off (SIGPIPE).
    ((found)) && sleep 0.1
    printf "${line//\\n/\\n}"
    found=1
done
((found)) || { echo "dpkg-query: no packages found matching $name" >&2; exit 1; }
STUB
cat >"$scratch/bin/dpkg" <<'STUB'
#!/usr/bin/env bash
case $1 in
--print-architecture) echo amd64 ;;
--print-foreign-architectures) printf '%s\n' arm64 i386 ;;
*) echo "dpkg $*" >>"$APT_LOG" ;;
esac
STUB
cat >"$scratch/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
args=" $* "
[[ $args == *" install "* ]] && echo "install${args#* -y}" >>"$APT_LOG"
exit 0
STUB
chmod +x "$scratch/bin/"*

failures=0
# What apt-get is asked to install for GROUPS with INSTALLED in place, as
# "install NAME..." ("" when nothing is missing); as root, where the
# script installs (as another user it only prints the command).
check() {
    local what=$1 installed=$2 groups=$3 expected=$4 log
    log=$scratch/apt.log
    : >"$log"
    if ! PATH="$scratch/bin:$PATH" PACKAGES_INSTALLED=$installed APT_LOG=$log \
        bash "$script" $groups >/dev/null 2>"$scratch/err"; then
        echo "FAIL: $what: the script failed: $(cat "$scratch/err")"
        failures=$((failures + 1))
        return
    fi
    local asked
    asked=$(grep '^install' "$log" | sed 's/ *$//' || true)
    if [[ $asked != "$expected" ]]; then
        echo "FAIL: $what: apt-get was asked for '$asked', expected '$expected'"
        failures=$((failures + 1))
    else
        echo "ok: $what"
    fi
}

# 77: CTest reports the test as skipped (SKIP_RETURN_CODE), not passed.
if ((EUID != 0)); then
    echo "skipped: the script installs only as root (here it would print the command)"
    exit 77
fi

build_native="cmake:amd64 make:amd64 g++:amd64"
check "the machine's own liburing installed: nothing to do" \
    "$build_native liburing-dev:amd64" build ""
check "only another architecture's liburing: the machine's own is installed" \
    "$build_native liburing-dev:arm64 liburing-dev:i386" build "install liburing-dev"
check "a package for all architectures counts as the machine's own" \
    "cmake:all make:amd64 g++:amd64 liburing-dev:amd64" build ""
check "the machine's own liburing does not stand in for arm64's" \
    "$build_native liburing-dev:amd64 g++-aarch64-linux-gnu:amd64 g++-i686-linux-gnu:amd64
     liburing-dev:i386 g++-mingw-w64-x86-64-posix:all zip:amd64 unzip:amd64 qemu-user:amd64 wine64:amd64
     strace:amd64 file:amd64" dist "install liburing-dev:arm64"

((failures == 0)) && echo "every case passed" || exit 1
