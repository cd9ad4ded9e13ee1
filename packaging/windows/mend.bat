@echo off
rem mend.bat: mends each .fnt file of the current folder into the folder
rem "mended", which it makes, keeps every run's lines in mend.log, and names
rem each font it did not mend in not-mended.txt. A run mended its font when it
rem ends with 255 and nothing follows its progress line: no report
rem (" at address "), no "Cannot " line, no "*Break*".
rem
rem A name with a blank is never passed: charweld splits its command line at
rem blanks, and would take the first word for a file name and mend another
rem file. Each line of the loop is a command of its own, with no block inside,
rem so that a name such as e(1).fnt cannot end one under wine's cmd.
if exist mended echo mend.bat: a folder "mended" is there already: move it away
if exist mended exit /b 1
mkdir mended
type nul > not-mended.txt
for /f "eol=| delims=" %%f in ('dir /b /a-d *.fnt') do (
  set blank=
  set bad=
  echo %%f> "%TEMP%\charweld-name.txt"
  find " " "%TEMP%\charweld-name.txt" > nul
  if not errorlevel 1 set blank=1
  if defined blank echo %%f: a blank in its name, not passed>> not-mended.txt
  if not defined blank charweld %%f mended\%%f > "%TEMP%\charweld.txt"
  if not defined blank if errorlevel 256 set bad=1
  if not defined blank if not errorlevel 255 set bad=1
  if not defined blank find " at address " "%TEMP%\charweld.txt" > nul
  if not defined blank if not errorlevel 1 set bad=1
  if not defined blank find "Cannot " "%TEMP%\charweld.txt" > nul
  if not defined blank if not errorlevel 1 set bad=1
  if not defined blank find "*Break*" "%TEMP%\charweld.txt" > nul
  if not defined blank if not errorlevel 1 set bad=1
  if not defined blank type "%TEMP%\charweld.txt" >> mend.log
  if defined bad echo %%f>> not-mended.txt
  if defined bad if exist "mended\%%f" del "mended\%%f"
)
echo Fonts not mended (also in not-mended.txt):
type not-mended.txt
