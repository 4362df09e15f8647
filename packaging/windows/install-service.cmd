@echo off
rem Installs velarix-agent.exe (next to this script) as the Windows service "VelarixAgent":
rem LocalSystem, started with Windows, restarted by the Service Control Manager after a failure.
rem Run from an elevated prompt:  install-service.cmd [install folder]
rem The executable is copied into the install folder (default: %ProgramFiles%\Velarix); a
rem config.json or cacert.pem next to this script is copied with it. Enrol before or after
rem with "velarix-agent.exe --activate CODE" run from the install folder.
setlocal
set "HERE=%~dp0"
set "DEST=%~1"
if "%DEST%"=="" set "DEST=%ProgramFiles%\Velarix"
if not exist "%HERE%velarix-agent.exe" (
  echo velarix-agent.exe not found next to %~nx0
  exit /b 1
)
if not exist "%DEST%" mkdir "%DEST%"
if not exist "%DEST%" exit /b 1
if /i "%HERE%"=="%DEST%\" goto copied
for %%f in (velarix-agent.exe config.json cacert.pem) do (
  if exist "%HERE%%%f" copy /y "%HERE%%%f" "%DEST%\%%f" >nul
)
if not exist "%DEST%\velarix-agent.exe" exit /b 1
:copied
sc.exe create VelarixAgent binPath= "\"%DEST%\velarix-agent.exe\"" type= own start= auto DisplayName= "Velarix Security Agent"
if errorlevel 1 exit /b 1
sc.exe description VelarixAgent "Velarix AI Security Agent - monitors and protects the system" >nul
sc.exe failure VelarixAgent reset= 86400 actions= restart/10000/restart/10000/restart/60000 >nul
sc.exe start VelarixAgent >nul
if errorlevel 1 exit /b 1
echo VelarixAgent installed in %DEST% and started.
exit /b 0
