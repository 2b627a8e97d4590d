#!/usr/bin/env bash
# Installs the Debian packages the tests need, when they are missing and we
# can (as root). Without root it only says what is missing.
exec "$(dirname "$0")/ensure-packages.sh" cmake g++ make libgtest-dev libgmock-dev \
  libgif-dev python3-pil imagemagick valgrind pkg-config groff-base acl attr \
  python3-dev python3-venv python3-setuptools python3-pytest "$@"
