#!/usr/bin/env bash
# Installs the Debian packages the tests need, when they are missing and we
# can (as root). Without root it only says what is missing.
exec "$(dirname "$0")/ensure-packages.sh" cmake g++ make libgtest-dev libgmock-dev \
  libgif-dev python3-pil imagemagick valgrind pkg-config groff-base acl attr "$@"
