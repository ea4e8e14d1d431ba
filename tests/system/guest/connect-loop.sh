#!/bin/bash
# An ordinary user's connect loop: one control session connects to
# ADDRESS:PORT, where nothing listens (each attempt is refused at once and
# changes the status twice), again and again until it is stopped. Prints
# vantrel-control's output: "reply 0" and "row RESULT ID" for each connect
# (RESULT 0: taken, as connection ID).
#
#   connect-loop.sh ADDRESS PORT
set -u
yes "select connect('$1', '$2', '$(id -un)', 'no password', '0')" | /opt/systest/bin/vantrel-control
