#!/usr/bin/env bash
# The Debian packages as a user gets them (scripts/test-install.sh --deb runs this): built by
# scripts/build-deb.sh (or taken from DEB_DIR), installed with apt, used, removed and purged.
# Needs root. Ends with "N passed, N failed"; exits non-zero when a step failed.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
packages=(zovmail libzovml-dev libzovml1)
passed=0 failed=0
ok() { printf 'ok   %s\n' "$1"; passed=$((passed + 1)); }
bad() { printf 'FAIL %s\n' "$1"; failed=$((failed + 1)); }
check() {  # NAME COMMAND...: ok when the command succeeds
  local name=$1
  shift
  if "$@" >"$work/step.log" 2>&1; then ok "$name"; else bad "$name"; sed 's/^/     /' "$work/step.log"; fi
}

[[ $(id -u) -eq 0 ]] || { echo "test-packages: needs root (apt-get install and purge)" >&2; exit 1; }
command -v apt-get >/dev/null && command -v dpkg >/dev/null ||
  { echo "test-packages: needs apt-get and dpkg" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zov-packages.XXXXXX")
chmod 755 "$work"  # apt's download user reads the .deb files from here
installed=0
apt_run() {  # apt-get ARGS...: waits out a lock held by another apt run
  local try
  for try in $(seq 1 30); do
    if DEBIAN_FRONTEND=noninteractive apt-get -y -q -o Dpkg::Use-Pty=0 "$@" >"$work/apt.log" 2>&1; then
      return 0
    fi
    grep -qiE 'could not get lock|unable to acquire|is another process using it' "$work/apt.log" || break
    sleep 2
  done
  cat "$work/apt.log"
  return 1
}
cleanup() {
  local rc=$?
  ((installed)) && dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT

status_of() { dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null || true; }

# ---- The packages ----
if [[ -n ${DEB_DIR:-} ]]; then
  debs=("$DEB_DIR"/*.deb)
else
  if ! BUILD_DIR=$work/build bash "$repo/scripts/build-deb.sh" >"$work/built" 2>"$work/build.log"; then
    cat "$work/build.log"
    bad "the packages build"
    echo "$passed passed, $failed failed"
    exit 1
  fi
  mapfile -t debs < <(grep '\.deb$' "$work/built")
fi
mkdir -p "$work/debs"
cp "${debs[@]}" "$work/debs/"
names=$(for d in "$work"/debs/*.deb; do dpkg-deb -f "$d" Package; done | sort | tr '\n' ' ')
[[ $names == "libzovml-dev libzovml1 zovmail " ]] && ok "packages: $names" || bad "packages: $names"

for p in "${packages[@]}"; do
  if [[ $(status_of "$p") == ?i* || $(status_of "$p") == rc* ]]; then
    echo "test-packages: $p is installed already; purging it first"
    dpkg --purge "${packages[@]}" >/dev/null
    break
  fi
done

# What the packages hold, and which of their directories exist before they come.
: >"$work/files"
: >"$work/new-dirs"
for d in "$work"/debs/*.deb; do
  dpkg-deb -c "$d" | awk '{ p = $6; sub(/^\./, "", p); sub(/\/$/, "", p); if (p != "") print substr($1, 1, 1), p }' |
    while read -r kind path; do
      if [[ $kind == d ]]; then
        [[ -e $path ]] || echo "$path" >>"$work/new-dirs"
      else
        echo "$path" >>"$work/files"
      fi
    done
done

# ---- Installed with apt, as a user does ----
installed=1
if (cd "$work/debs" && apt_run install --no-install-recommends ./*.deb); then
  ok "apt-get install ./*.deb"
else
  bad "apt-get install ./*.deb"
  echo "$passed passed, $failed failed"
  exit 1
fi
for p in "${packages[@]}"; do
  [[ $(status_of "$p") == ii* ]] && ok "$p installed" || bad "$p installed ($(status_of "$p"))"
done
check "the loader knows libzovml.so.1" sh -c 'ldconfig -p | grep -q "libzovml.so.1 "'
check "zovmail --version" sh -c 'zovmail --version | grep -q "^zovmail [0-9]"'
check "zovmail runs (encode-base64)" sh -c '[ "$(printf hi | zovmail encode-base64)" = aGk= ]'
if grep -qshE '^path-exclude=?\s*/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*; then
  # Minimal images tell dpkg to leave manual pages out; the package still holds it.
  check "zovmail.1.gz in the package (dpkg here leaves manual pages out)" \
    sh -c "dpkg-deb -c '$work'/debs/zovmail_*.deb | grep -q usr/share/man/man1/zovmail.1.gz"
else
  check "man zovmail" sh -c 'man -w zovmail | grep -q zovmail.1 && MANWIDTH=80 man zovmail 2>/dev/null | grep -q "ACCOUNT FILE"'
fi

run_hello() {  # NAME PROGRAM
  local out
  if out=$("$2" 2>&1) && grep -q 'ZovML version 1034' <<<"$out"; then ok "$1"; else bad "$1"; printf '%s\n' "$out" | sed 's/^/     /'; fi
}
# hello.c with the system's pkg-config: no paths given, the packages put everything in place.
if flags=$(pkg-config --cflags --libs zovml) &&
   cc -Wall -Wextra -Werror "$repo/examples/hello.c" $flags -o "$work/hello-pc" 2>"$work/cc.log"; then
  ok "hello.c builds with pkg-config ($flags)"
  run_hello "hello (pkg-config) runs" "$work/hello-pc"
else
  bad "hello.c builds with pkg-config"
  sed 's/^/     /' "$work/cc.log"
fi
# hello.c from a CMake project with find_package(zovml), no prefix path.
proj=$work/consumer
mkdir -p "$proj"
cp "$repo/examples/hello.c" "$proj/"
cat >"$proj/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(zovml_consumer C)
find_package(zovml 1 REQUIRED)
add_executable(hello hello.c)
target_link_libraries(hello PRIVATE zovml::zovml)
CMAKE
if cmake -S "$proj" -B "$proj/build" >"$work/consumer.log" 2>&1 &&
   cmake --build "$proj/build" >>"$work/consumer.log" 2>&1; then
  ok "hello.c builds with find_package(zovml)"
  run_hello "hello (find_package) runs" "$proj/build/hello"
else
  bad "hello.c builds with find_package(zovml)"
  sed 's/^/     /' "$work/consumer.log"
fi
# The Python package without its own copy of the library loads the packaged one.
if [[ -x /usr/bin/python3 ]] && /usr/bin/python3 -c 'import venv, setuptools, wheel' 2>/dev/null; then
  venv=$work/venv
  if /usr/bin/python3 -m venv --system-site-packages "$venv" &&
     (cd "$work" && ZOVML_BUNDLE=0 PIP_CONFIG_FILE=/dev/null PIP_FIND_LINKS= "$venv/bin/pip" install -q \
        --no-build-isolation --no-index "$repo/bindings/python") >"$work/pip.log" 2>&1; then
    check "Python: zovml loads the packaged library" sh -c "cd '$work' && '$venv/bin/python' -c '
import zovml
assert zovml.load()._name == \"libzovml.so.1\", zovml.load()._name
assert zovml.encode_base64(b\"hi\") == \"aGk=\\r\\n\"
'"
  else
    bad "Python: pip install with ZOVML_BUNDLE=0"
    sed 's/^/     /' "$work/pip.log"
  fi
fi

# ---- Removed, then purged: nothing of theirs is left ----
left() {  # lists the packages' files, and the directories they brought, that still exist
  while read -r f; do [[ -e $f || -L $f ]] && echo "$f"; done <"$work/files"
  while read -r d; do [[ -e $d ]] && echo "$d/"; done <"$work/new-dirs"
  return 0
}
if apt_run remove "${packages[@]}"; then ok "apt-get remove"; else bad "apt-get remove"; fi
remains=$(left)
[[ -z $remains ]] && ok "after remove no file of the packages is left" ||
  bad "after remove these are left: $(echo $remains)"
# Only what dpkg still lists (a library's removed package keeps its maintainer scripts).
listed=()
for p in "${packages[@]}"; do [[ -n $(status_of "$p") && $(status_of "$p") != un* ]] && listed+=("$p"); done
if ((${#listed[@]} == 0)) || apt_run purge "${listed[@]}"; then
  ok "apt-get purge ${listed[*]}"
else
  bad "apt-get purge ${listed[*]}"
fi
installed=0
states=$(for p in "${packages[@]}"; do s=$(status_of "$p"); [[ -n $s && $s != un* ]] && echo "$p:$s"; done || true)
[[ -z $states ]] && ok "after purge dpkg knows none of the packages" || bad "after purge dpkg still lists: $states"
remains=$(left)
[[ -z $remains ]] && ok "after purge nothing is left" || bad "after purge these are left: $(echo $remains)"
check "the loader forgot libzovml.so.1" sh -c '! ldconfig -p | grep -q "libzovml.so.1 "'
check "pkg-config no longer finds zovml" sh -c '! pkg-config --exists zovml'

echo "$passed passed, $failed failed"
((failed == 0))
