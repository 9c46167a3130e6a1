"""Runs a program with its stderr on a pseudo-terminal and keeps what the terminal received.

    on_terminal.py RAW SCREEN PROGRAM [ARGUMENTS...]

The program's stdout is this script's. RAW receives the bytes written to the terminal; SCREEN the
lines a terminal shows after them (carriage return, line feed and "erase to the end of the line",
ESC [ K, applied; other escape sequences kept as they are). Exits with the program's exit code.
"""
import os
import subprocess
import sys


def screen(data):
    lines, line, column = [], [], 0
    i = 0
    while i < len(data):
        c = data[i]
        if data.startswith("\033[K", i):
            del line[column:]
            i += 3
            continue
        if c == "\r":
            column = 0
        elif c == "\n":
            lines.append("".join(line))
            line, column = [], 0
        else:
            if column < len(line):
                line[column] = c
            else:
                line.append(c)
            column += 1
        i += 1
    if line:
        lines.append("".join(line))
    return lines


def main():
    raw_name, screen_name, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    master, slave = os.openpty()
    child = subprocess.Popen(command, stderr=slave)
    os.close(slave)
    received = bytearray()
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the program has closed the terminal
            break
        if not chunk:
            break
        received += chunk
    os.close(master)
    code = child.wait()
    with open(raw_name, "wb") as f:
        f.write(received)
    with open(screen_name, "w") as f:
        for line in screen(received.decode("utf-8", "replace")):
            f.write(line + "\n")
    sys.exit(code)


if __name__ == "__main__":
    main()
