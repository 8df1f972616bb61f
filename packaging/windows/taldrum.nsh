; Taldrum's own steps in the installer and the uninstaller that CPack's NSIS template builds
; (packaging/CMakeLists.txt): the folder's rights, the default settings, and the service. The
; service is registered and removed by the program itself (/install /silent, /uninstall /silent);
; starting and stopping it go through the service control manager.
!include LogicLib.nsh

; $R0: the state of the service Taldrum (1 stopped ... 7 paused), or 0 when there is none;
; $R1: its process id while it runs.
!macro TaldrumServiceState
  StrCpy $R0 0
  StrCpy $R1 0
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 0x1) p.r0'  ; SC_MANAGER_CONNECT
  ${If} $0 != 0
    System::Call 'advapi32::OpenServiceW(p r0, w "Taldrum", i 0x4) p.r1'  ; SERVICE_QUERY_STATUS
    ${If} $1 != 0
      ; SERVICE_STATUS_PROCESS: nine 32-bit fields; the state is the second, the process id the
      ; eighth.
      System::Alloc 36
      Pop $2
      System::Call 'advapi32::QueryServiceStatusEx(p r1, i 0, p r2, i 36, *i .r3) i .r4'
      ${If} $4 != 0
        System::Call '*$2(i .r5, i .R0, i .r5, i .r5, i .r5, i .r5, i .r5, i .R1, i .r5)'
      ${EndIf}
      System::Free $2
      System::Call 'advapi32::CloseServiceHandle(p r1)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r0)'
  ${EndIf}
!macroend

; Sends the service the stop request and waits (at most a minute) until its process has ended,
; so that its program can be replaced or removed.
!macro TaldrumStopService
  !insertmacro TaldrumServiceState
  ${If} $R0 != 0
  ${AndIf} $R0 != 1
    DetailPrint "Stopping the service Taldrum"
    System::Call 'kernel32::OpenProcess(i 0x100000, i 0, i R1) p .r3'  ; SYNCHRONIZE
    System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 0x1) p.r0'
    System::Call 'advapi32::OpenServiceW(p r0, w "Taldrum", i 0x20) p.r1'  ; SERVICE_STOP
    System::Alloc 28  ; SERVICE_STATUS
    Pop $2
    System::Call 'advapi32::ControlService(p r1, i 1, p r2) i'  ; SERVICE_CONTROL_STOP
    System::Free $2
    System::Call 'advapi32::CloseServiceHandle(p r1)'
    System::Call 'advapi32::CloseServiceHandle(p r0)'
    ${If} $3 != 0
      System::Call 'kernel32::WaitForSingleObject(p r3, i 60000) i'
      System::Call 'kernel32::CloseHandle(p r3)'
    ${EndIf}
  ${EndIf}
!macroend

; Runs the installed service program with `switches`; a failure has shown its own message box.
!macro TaldrumRunService switches
  ExecWait '"$INSTDIR\taldrum_service.exe" ${switches}' $0
  ${If} $0 != 0
    DetailPrint "taldrum_service.exe ${switches} failed: exit code $0"
    SetErrorLevel 2
  ${EndIf}
!macroend

; Before the files: the folder gets the rights of Program Files wherever it is (administrators and
; the system change it, users read and run), so that no user can replace the program that runs as
; the system account or change the settings it obeys; what is created in it inherits them. A
; service of an earlier install is stopped and unregistered, so its program can be replaced.
!macro TaldrumBeforeInstall
  StrCpy $5 "no descriptor"
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", i 1, *p .r1, p 0) i .r0'
  ${If} $0 != 0
    System::Call 'advapi32::GetSecurityDescriptorDacl(p r1, *i .r2, *p .r3, *i .r4) i .r0'
    ; SE_FILE_OBJECT; DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION
    System::Call 'advapi32::SetNamedSecurityInfoW(w "$INSTDIR", i 1, i 0x80000004, p 0, p 0, p r3, p 0) i .r5'
    System::Call 'kernel32::LocalFree(p r1)'
  ${EndIf}
  ${If} $5 != 0
    DetailPrint "The rights of $INSTDIR could not be set: $5"
    SetErrorLevel 2
  ${EndIf}
  !insertmacro TaldrumStopService
  ${If} $R0 != 0
  ${AndIf} ${FileExists} "$INSTDIR\taldrum_service.exe"
    !insertmacro TaldrumRunService "/uninstall /silent"
  ${EndIf}
!macroend

; After the files: the default settings, unless there are settings already; then the service is
; registered and started.
!macro TaldrumAfterInstall
  SetOverwrite off
  File "/oname=$INSTDIR\taldrum.ini" "${TALDRUM_SETTINGS}"
  SetOverwrite on
  !insertmacro TaldrumRunService "/install /silent"
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 0x1) p.r0'
  System::Call 'advapi32::OpenServiceW(p r0, w "Taldrum", i 0x10) p.r1'  ; SERVICE_START
  System::Call 'advapi32::StartServiceW(p r1, i 0, p 0) i .r2'
  ${If} $2 == 0
    DetailPrint "The service Taldrum could not be started"
    SetErrorLevel 2
  ${EndIf}
  System::Call 'advapi32::CloseServiceHandle(p r1)'
  System::Call 'advapi32::CloseServiceHandle(p r0)'
!macroend

; Before the files go: the service is stopped and unregistered. The settings, the logs and the
; message files stay, and with them the folder.
!macro TaldrumBeforeUninstall
  !insertmacro TaldrumStopService
  ${If} $R0 != 0
  ${AndIf} ${FileExists} "$INSTDIR\taldrum_service.exe"
    !insertmacro TaldrumRunService "/uninstall /silent"
  ${EndIf}
!macroend
