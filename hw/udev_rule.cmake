# Writes the udev rule from 70-tulmex.rules.in: tulmex_udev_rule(TEMPLATE OUTPUT GROUP IDS), IDS a
# list of vendor ids or vendor:product ids in hexadecimal ("7a11;04b8:0300") to which the USB lines
# are narrowed, empty for every device with a printer or image interface. Run with cmake -P as
# well (TEMPLATE, OUTPUT, GROUP and IDS given with -D), so that a test writes either form.
function(tulmex_udev_rule template output group ids)
  set(TULMEX_SYSTEM_GROUP ${group})
  set(matches "")
  foreach(id IN LISTS ids)
    string(TOLOWER "${id}" id)
    if(id MATCHES "^([0-9a-f][0-9a-f][0-9a-f][0-9a-f])(:([0-9a-f][0-9a-f][0-9a-f][0-9a-f]))?$")
      set(match "ATTR{idVendor}==\"${CMAKE_MATCH_1}\", ")
      if(CMAKE_MATCH_3)
        string(APPEND match "ATTR{idProduct}==\"${CMAKE_MATCH_3}\", ")
      endif()
      list(APPEND matches "${match}")
    else()
      message(FATAL_ERROR "udev rule: '${id}' is not VVVV or VVVV:PPPP in hexadecimal")
    endif()
  endforeach()
  if(NOT matches)
    set(matches " ")  # one pass with no narrowing
    set(TULMEX_UDEV_SCOPE "")
  else()
    string(REPLACE ";" ", " scope "${ids}")
    set(TULMEX_UDEV_SCOPE " of the ids ${scope}")
  endif()
  set(TULMEX_UDEV_USB_RULES "")
  foreach(match IN LISTS matches)
    string(STRIP "${match}" match)
    if(match)
      set(match "${match} ")
    endif()
    foreach(interfaces "*:070102:*" "*:06????:*")
      string(APPEND TULMEX_UDEV_USB_RULES
        "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ENV{ID_USB_INTERFACES}==\"${interfaces}\", "
        "${match}GROUP=\"${group}\", MODE=\"0660\", TAG+=\"uaccess\"\n")
    endforeach()
  endforeach()
  configure_file(${template} ${output} @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tulmex_udev_rule("${TEMPLATE}" "${OUTPUT}" "${GROUP}" "${IDS}")
endif()
