#!/bin/sh
# Runs a command in a private network namespace with its own loopback, so every black-box test
# can bind Core's fixed control port without meeting another test's Core.
exec unshare -rn sh -c 'ip link set lo up && exec "$@"' netns "$@"
