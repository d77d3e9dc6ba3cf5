# QV_UNITY: the libraries compile their sources in batches of up to
# QV_UNITY_BATCH files, one compiler run a batch (CMake's unity build). The
# sanitizer builds of the test command use it: a library's sources share
# most of their headers, and parsing them once a batch instead of once a
# file cuts the libraries' compile time to about a third under the
# sanitizers. The test programs batch their files too (qv_glob_tests,
# cmake/QVTesting.cmake). The fuzz and clang builds compile every file
# alone, so a file that leans on an include of a file batched before it
# still fails there.
option(QV_UNITY "Compile the libraries in batches of sources" OFF)
set(QV_UNITY_BATCH 16 CACHE STRING "Sources in one batch of QV_UNITY")

# Files compiled alone even in a batched library: they define a name in an
# unnamed namespace that another file of their library defines too, they
# include X11's headers, whose macros (None, Bool, Status...) break the
# files batched after them, or, like the sanitizer defaults, they must stay
# an object of their own that a program takes only when it needs it. A new clash shows as a redefinition in the
# AddressSanitizer build; rename the helper, or list its file here.
set(QV_UNITY_ALONE
  engine/classes/CQVClassGroup.cpp
  engine/classes/CQVClassGroupMsg.cpp
  engine/classes/CQVClassGroupWork.cpp
  engine/classes/CQVClassTableRepl.cpp
  engine/classes/CQVClassTableReq.cpp
  engine/classes/CQVPeerAgent.cpp
  engine/classes/CQVPeerLogin.cpp
  engine/classes/CQVPeerMemory.cpp
  engine/classes/CQVPeerMemoryClt.cpp
  engine/classes/CQVPeerReq.cpp
  engine/classes/CQVPeerTable.cpp
  engine/core/CQVSandbox.cpp
  engine/core/CQVUpdate.cpp
  engine/media/audio/CQVAudioPlayout.cpp
  engine/media/ffmpeg/CQVCodecVideo.cpp
  engine/media/mediafile/CQVMediaFile.cpp
  engine/media/video/CQVVideoCapture.cpp
  engine/media/video/CQVVideoDisplay.cpp
  engine/media/video/CQVVideoRecorder.cpp
  engine/node/CQVNodeHost.cpp
  engine/transport/manager/CQVSocketProcConnect.cpp
  engine/transport/manager/CQVSocketProcCtrl.cpp
  engine/transport/manager/CQVSocketProcDriv.cpp
  engine/transport/manager/CQVSocketProcSend.cpp
  engine/transport/tcp/CQVSockTunnelConn.cpp
  engine/transport/tcp/CQVSocketTunnelTCP.cpp
  engine/transport/udp4/CQVUDP4HolePunch.cpp
  engine/transport/udp4/CQVUDP4ServerTable.cpp
  hosts/activex/CQVATXWindow.cpp
  os/gui/qvOsGuiCanvas.cpp
  os/gui/qvOsGuiDialog.cpp
  os/gui/qvOsGuiDraw.cpp
  os/gui/qvOsGuiForm.cpp
  os/gui/qvOsGuiMenu.cpp
  os/gui/qvOsGuiScroll.cpp
  os/gui/qvOsGuiTray.cpp
  tests/support/gui/QVXvfb.cpp
  tests/support/qvAsanOptions.cpp
  tools/loginsrv/CQVLoginServiceCall.cpp
  tools/relay/CQVProxyServer.cpp
  tools/relay/CQVRelayTunnel.cpp)

# qv_unity_libraries(<dir>): batches every library defined in <dir> and the
# folders below it, except the files of QV_UNITY_ALONE and the files of
# X11's backends.
function(qv_unity_libraries dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC|SHARED|MODULE)_LIBRARY$")
      continue()
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH})
    get_target_property(srcs ${target} SOURCES)
    foreach(src IN LISTS srcs)
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} OUTPUT_VARIABLE abs)
      cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel)
      if(rel IN_LIST QV_UNITY_ALONE OR rel MATCHES "X11[^/]*\\.cpp$")
        set_source_files_properties(${abs} TARGET_DIRECTORY ${target}
                                    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    qv_unity_libraries(${subdir})
  endforeach()
endfunction()
