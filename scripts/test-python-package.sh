#!/usr/bin/env bash
# Installs the zovml Python package (bindings/python) into fresh virtual environments, with
# no network, in the two ways bindings/python/README.md gives, and runs tests/python in each
# against the installed package, from outside the checkout:
#   1. python3 -m venv --system-site-packages, then pip install --no-build-isolation
#      (Debian's python3-setuptools and python3-wheel build it)
#   2. a plain venv, then pip install --find-links /usr/share/python-wheels
#      (the wheels of python3-setuptools-whl and python3-wheel-whl)
# Both builds compile libzovml.so.1 into the package from the source tree. The real-server
# tests (tests/python/test_peers.py) run when peers.env is exported, as scripts/test.sh does.
#
# Env: PYTHON (default /usr/bin/python3, Debian's interpreter), KEEP=1 keeps the folder.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=${PYTHON:-/usr/bin/python3}
say() { printf 'test-python-package: %s\n' "$*"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zov-pypkg.XXXXXX")
cleanup() { [[ ${KEEP:-0} == 1 ]] && say "kept $work" || rm -rf "$work"; }
trap cleanup EXIT

# Offline and unconfigured, as on a fresh machine: no index, no extra wheel folders, no
# user or site pip configuration, nothing from this checkout on the module path.
export PIP_CONFIG_FILE=/dev/null PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1
unset PIP_FIND_LINKS PIP_INDEX_URL PIP_EXTRA_INDEX_URL PYTHONPATH ZOVML_LIBRARY || true

rc=0
run_tests() {  # VENV
  local venv=$1 file
  for file in test_binding.py test_peers.py; do
    if (cd "$work" && ZOVML_TEST_INSTALLED=1 "$venv/bin/python" "$repo/tests/python/$file" \
          >"$work/$(basename "$venv").$file.log" 2>&1); then
      say "$(basename "$venv"): $file: $(tail -n 1 "$work/$(basename "$venv").$file.log")"
    else
      say "$(basename "$venv"): $file failed:"
      cat "$work/$(basename "$venv").$file.log"
      rc=1
    fi
  done
}

install_into() {  # NAME VENV-OPTION PIP-OPTIONS...
  local name=$1 venv_opt=$2
  shift 2
  local venv=$work/$name
  "$python" -m venv ${venv_opt:+"$venv_opt"} "$venv"
  if ! "$venv/bin/pip" install -q "$@" "$repo/bindings/python" >"$work/$name.pip.log" 2>&1; then
    say "$name: pip install failed:"
    cat "$work/$name.pip.log"
    rc=1
    return
  fi
  local where
  where=$(cd "$work" && "$venv/bin/python" -c 'import os, zovml; print(os.path.dirname(zovml.__file__))')
  [[ -f $where/libzovml.so.1 && -f $where/py.typed ]] ||
    { say "$name: the installed package lacks libzovml.so.1 or py.typed ($where)"; rc=1; return; }
  say "$name: installed into $where"
  run_tests "$venv"
}

install_into system-site --system-site-packages --no-build-isolation
install_into plain "" --find-links /usr/share/python-wheels
exit $rc
