@rem Removes the installation in place (_?=), so that the exit code is the
@rem uninstaller's own (scripts/windows-test); _?= takes the rest of the
@rem command line unquoted, which only a batch file passes on.
"C:\Program Files\Kelvaro\uninstall.exe" /S _?=C:\Program Files\Kelvaro
exit /b %ERRORLEVEL%
