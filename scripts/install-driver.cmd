@echo off
rem Registers the trovalin_m9 driver folder with SteamVR, or with /uninstall removes it again.
rem
rem   install-driver.cmd [/uninstall] [/no-vrpathreg] [/nopause] [FOLDER]
rem
rem FOLDER defaults to the trovalin_m9 folder beside this script. SteamVR's own vrpathreg.exe does
rem the work when it is found: in %STEAMVR%, in the folders the OpenVR path registry names as
rem SteamVR's runtime, or in the usual Steam library folders. Otherwise (or with /no-vrpathreg)
rem trovalin_check.exe beside this script edits the path registry itself. Either way the script
rem then asks trovalin_check.exe whether the folder is registered, and says so.
rem
rem The path registry is %LOCALAPPDATA%\openvr\openvrpaths.vrpath, or %VR_PATHREG_OVERRIDE% when
rem that is set, as SteamVR itself reads it.
rem
rem Started on its own (a double-click: a console opened just for it), it waits for a key at the
rem end, so that its window stays open until the result has been read; started from a console, or
rem with /nopause, it does not. Where the console's command line cannot be told, it waits.
setlocal EnableExtensions DisableDelayedExpansion

set "here=%~dp0"
set "alone=1"
setlocal EnableDelayedExpansion
set "line=!cmdcmdline!"
if defined line if /i "!line:%~nx0=!"=="!line!" set "alone=0"
endlocal & set "alone=%alone%"
call :main %*
set "code=%errorlevel%"
if not "%alone%"=="1" exit /b %code%
echo.
pause
echo.
exit /b %code%

:main
set "check=%here%trovalin_check.exe"
set "uninstall=0"
set "usevrpathreg=1"
set "folder="

:arguments
if "%~1"=="" goto arguments_done
if /i "%~1"=="/uninstall" goto option_uninstall
if /i "%~1"=="--uninstall" goto option_uninstall
if /i "%~1"=="/nopause" goto option_nopause
if /i "%~1"=="--no-pause" goto option_nopause
if /i "%~1"=="/no-vrpathreg" goto option_no_vrpathreg
if /i "%~1"=="--no-vrpathreg" goto option_no_vrpathreg
if /i "%~1"=="/?" goto usage
if /i "%~1"=="--help" goto usage
if defined folder goto bad_usage
set "folder=%~f1"
shift
goto arguments
:option_uninstall
set "uninstall=1"
shift
goto arguments
:option_no_vrpathreg
set "usevrpathreg=0"
shift
goto arguments
:option_nopause
set "alone=0"
shift
goto arguments

:arguments_done
if not defined folder set "folder=%here%trovalin_m9"
for %%F in ("%folder%") do set "folder=%%~fF"
if "%folder:~-1%"=="\" set "folder=%folder:~0,-1%"

if "%uninstall%"=="1" goto folder_ok
if exist "%folder%\" goto folder_exists
echo install-driver: there is no folder %folder% 1>&2
exit /b 2
:folder_exists
if exist "%folder%\driver.vrdrivermanifest" goto folder_ok
echo install-driver: %folder% is not a driver folder: it holds no driver.vrdrivermanifest 1>&2
exit /b 2
:folder_ok
if exist "%check%" goto check_ok
echo install-driver: trovalin_check.exe is not beside this script 1>&2
exit /b 2
:check_ok

rem SteamVR cannot load a driver from a path with letters outside ASCII: such a folder is given to
rem it by its short name, which trovalin_check finds (or it says where to move the folder).
set "name="
for /f "usebackq delims=" %%N in (`call "%check%" steamvr-name "%folder%"`) do set "name=%%N"
if defined name goto name_ok
if "%uninstall%"=="1" set "name=%folder%"
if defined name goto name_ok
echo install-driver: %folder% cannot be registered where it is 1>&2
exit /b 2
:name_ok

set "vrpathreg="
if "%usevrpathreg%"=="0" goto vrpathreg_done
if defined STEAMVR call :try_steamvr "%STEAMVR%"
if defined vrpathreg goto vrpathreg_done
for /f "usebackq delims=" %%R in (`call "%check%" registry-runtime 2^>nul`) do call :try_steamvr "%%R"
if defined vrpathreg goto vrpathreg_done
set "steam="
for /f "tokens=2,*" %%A in ('reg query "HKCU\Software\Valve\Steam" /v SteamPath 2^>nul') do set "steam=%%B"
if defined steam call :try_library "%steam%"
if defined vrpathreg goto vrpathreg_done
call :try_library "%ProgramFiles(x86)%\Steam"
if defined vrpathreg goto vrpathreg_done
call :try_library "%ProgramFiles%\Steam"
:vrpathreg_done

if not defined vrpathreg goto fallback
set "action=adddriver"
if "%uninstall%"=="1" set "action=removedriver"
echo Using SteamVR's %vrpathreg%
"%vrpathreg%" %action% "%name%"
if errorlevel 1 goto vrpathreg_failed
rem vrpathreg knows a folder by one name only: an entry under its other name goes too.
if "%name%"=="%folder%" goto verify
if "%uninstall%"=="1" goto vrpathreg_other_name_off
"%check%" register "%folder%" >nul
goto verify
:vrpathreg_other_name_off
"%check%" unregister "%folder%" >nul
goto verify
:vrpathreg_failed
echo install-driver: vrpathreg %action% failed 1>&2
exit /b 1

:fallback
set "command=register"
if "%uninstall%"=="1" set "command=unregister"
if "%usevrpathreg%"=="1" echo SteamVR's vrpathreg was not found; trovalin_check edits the path registry
"%check%" %command% "%folder%"
if errorlevel 1 exit /b %errorlevel%

:verify
rem Whatever did the work, the registry must now say so.
"%check%" is-registered "%folder%" >nul 2>&1
set "status=%errorlevel%"
if "%uninstall%"=="1" goto verify_uninstall
if not "%status%"=="0" goto still_unregistered
echo Done: %folder% is registered with SteamVR. Restart SteamVR to load the driver.
exit /b 0
:still_unregistered
echo install-driver: %folder% is still not registered 1>&2
"%check%" is-registered "%folder%" 1>&2
exit /b 1
:verify_uninstall
if not "%status%"=="1" goto still_registered
echo Done: %folder% is no longer registered with SteamVR. Restart SteamVR to unload it.
exit /b 0
:still_registered
echo install-driver: %folder% is still registered 1>&2
"%check%" is-registered "%folder%" 1>&2
exit /b 1

rem SteamVR's folder %1: its vrpathreg.exe, when there is one.
:try_steamvr
if defined vrpathreg exit /b 0
if exist "%~1\bin\win64\vrpathreg.exe" set "vrpathreg=%~1\bin\win64\vrpathreg.exe"
exit /b 0

rem A Steam folder %1: SteamVR in it, or in one of the libraries its libraryfolders.vdf lists.
:try_library
call :try_steamvr "%~1\steamapps\common\SteamVR"
if defined vrpathreg exit /b 0
if not exist "%~1\steamapps\libraryfolders.vdf" exit /b 0
for /f "usebackq tokens=1,*" %%A in ("%~1\steamapps\libraryfolders.vdf") do (
    if /i "%%~A"=="path" call :try_steamvr "%%~B\steamapps\common\SteamVR"
)
exit /b 0

:usage
echo usage: install-driver.cmd [/uninstall] [/no-vrpathreg] [/nopause] [FOLDER]
exit /b 0

:bad_usage
echo install-driver: one folder only 1>&2
echo usage: install-driver.cmd [/uninstall] [/no-vrpathreg] [/nopause] [FOLDER] 1>&2
exit /b 2
