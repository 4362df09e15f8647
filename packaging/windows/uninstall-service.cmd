@echo off
rem Stops and removes the Windows service "VelarixAgent". The install folder, its config.json
rem and the log (%APPDATA%\Velarix of the service account) are left in place.
setlocal
sc.exe query VelarixAgent >nul 2>&1
if errorlevel 1 (
  echo VelarixAgent is not installed.
  exit /b 0
)
sc.exe stop VelarixAgent >nul 2>&1
rem The stop takes a few seconds at most (the service ends its worker without waiting).
for /l %%i in (1,1,30) do (
  sc.exe query VelarixAgent | find "STOPPED" >nul
  if not errorlevel 1 goto stopped
  ping -n 2 127.0.0.1 >nul
)
:stopped
sc.exe delete VelarixAgent >nul
if errorlevel 1 exit /b 1
echo VelarixAgent removed.
exit /b 0
