# Copies a text file with CR LF line ends, as Windows' own programs (Notepad before 2018, type,
# more) show text: cmake -DIN=FILE -DOUT=FILE -P crlf.cmake. Line ends already CR LF stay so.
file(READ "${IN}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
