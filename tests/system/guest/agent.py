#!/usr/bin/python3
"""A polkit agent for a process: pkttyagent --process PID on a pseudo
terminal, answering each password prompt with the first line of
PASSWORD_FILE, as a person at the keyboard would. It prints the agent's
texts (never the password) and "agent registered" once polkit knows it.
(pkttyagent serves one process, which pkexec's caller must be, and not a
whole session as a desktop's agent does.)

    agent.py PASSWORD_FILE PID
"""
import os
import pty
import re
import select
import sys
import termios
import time

# The agent colours its headings; the log keeps the text.
COLOUR = re.compile(rb"\x1b\[[0-9;]*m")

with open(sys.argv[1], "rb") as f:
    password = f.readline().rstrip(b"\n")

notify_read, notify_write = os.pipe()
os.set_inheritable(notify_write, True)
pid, terminal = pty.fork()
if pid == 0:
    os.execvp("pkttyagent", ["pkttyagent", "--notify-fd", str(notify_write), "--process", sys.argv[2]])
os.close(notify_write)

out = sys.stdout.buffer
pending = b""
sources = [terminal, notify_read]
while True:
    try:
        ready, _, _ = select.select(sources, [], [])
    except InterruptedError:
        continue
    if notify_read in ready:
        # pkttyagent closes the notify descriptor once it is registered.
        if not os.read(notify_read, 64):
            sources.remove(notify_read)
            out.write(b"agent registered\n")
            out.flush()
    if terminal in ready:
        try:
            data = os.read(terminal, 4096)
        except OSError:
            data = b""
        if not data:
            break
        # Never the password in the log, should the terminal echo it.
        text = COLOUR.sub(b"", data)
        if password:
            text = text.replace(password, b"********")
        out.write(text)
        out.flush()
        pending = (pending + data)[-200:]
        if pending.rstrip().endswith(b"Password:"):
            # The agent turns echo off after its prompt and flushes what was
            # typed before: type only once echo is off, as a person would
            # after the prompt. (No event tells when; look every 5 ms.)
            deadline = time.monotonic() + 30
            while termios.tcgetattr(terminal)[3] & termios.ECHO and time.monotonic() < deadline:
                time.sleep(0.005)
            os.write(terminal, password + b"\n")
            pending = b""
_, status = os.waitpid(pid, 0)
out.write(b"agent ended %d\n" % os.waitstatus_to_exitcode(status))
