# The mend of a file by its documented rule, for the Windows scripts that check one: the rows
# of the end-to-end table (rows.sh) and the console's (console.sh).
#
#   reference FILE     writes the mend of FILE: 80 bytes kept, "ational" CR LF 0x1A inserted,
#                      38 kept, 102 dropped and the rest kept; from 220 bytes on, it is 92
#                      bytes shorter than FILE
# shellcheck shell=bash

reference() {
  head -c 80 "$1"
  printf 'ational\r\n\032'
  tail -c +81 "$1" | head -c 38
  tail -c +221 "$1"
}
