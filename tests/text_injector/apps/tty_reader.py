#!/usr/bin/env python3
"""Appends every byte typed or pasted into this terminal to the file named
by argv[1]: no echo, no line buffering, CR read as LF as a shell would."""
import os
import sys
import termios

out = sys.argv[1]
fd = sys.stdin.fileno()
attrs = termios.tcgetattr(fd)
attrs[3] &= ~(termios.ICANON | termios.ECHO | termios.ISIG | termios.IEXTEN)
attrs[0] |= termios.ICRNL
attrs[0] &= ~termios.IXON
attrs[6][termios.VMIN] = 1
attrs[6][termios.VTIME] = 0
termios.tcsetattr(fd, termios.TCSANOW, attrs)
open(out + ".ready", "w").close()
with open(out, "ab", buffering=0) as f:
    while True:
        data = os.read(fd, 65536)
        if not data:
            break
        f.write(data)
