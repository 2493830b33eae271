# Fails when the shared library exports a symbol of namespace wctp that is not public API: the
# implementation must stay hidden behind WCTP_API. Run as:
#   cmake -DLIBRARY=libwctp.so -DNM=nm -P ExportedSymbols.cmake
execute_process(COMMAND ${NM} -DC --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} cannot read ${LIBRARY}")
endif()
string(REPLACE "\n" ";" symbols "${symbols}")
set(public "WctpControl|WctpEvents|TextArray|Error|Clock|TimeZone|HostSite|HttpTransfer|PropertyBag")
string(APPEND public "|SecretProtector|SocketArray|Timer|makeDateTime|toCivil|LibraryVersion")
# The client's header, wctp/Client.h, exports what it declares (its templates call into detail).
string(APPEND public "|Client|ClientOptions|Page|SendResult|QueryResult|LookupResult|RetryPolicy")
string(APPEND public "|ServerOptions|PollingOptions|TextContent|BinaryContent|DocumentContent|detail|clientCategory")
string(APPEND public "|ClientError|make_error_code|isRetryable|MultiPage|MultiResult|VersionsResult")
# The real platform's components and helpers a host program may use as the wctp program does.
string(APPEND public "|makeRealComponents|JsonPropertyBag|isValidUtf8|SodiumSecretProtector")
string(APPEND public "|SystemClock|SystemTimeZone|files|RuntimeVersions|GenerateMsgID|EscapeXml")
string(APPEND public "|IsWctpTimestamp|CheckMessageOptions|IsAddressRangeList|Base64Encode")
string(APPEND public "|Base64Decode|IsWctpVersionSetting|HasMessageToMany")
string(APPEND public "|readBoundedJson|readBoundedJsonFile|JsonRefused")
# The outbox's header, wctp/Outbox.h, likewise.
string(APPEND public "|Outbox[A-Za-z]*|outbox[A-Za-z]*|PageState|isPostgresOutbox")
# wctp/XmlText.h: the decoding of received texts for people.
string(APPEND public "|DecodeXmlText|DecodeXmlMarkup|HoldsXmlMarkup")
# The relay's header, wctp/Relay.h, likewise.
string(APPEND public "|Relay[A-Za-z]*|readRelayConfig|parseRelayConfig|hashSecurityCode")
set(exported 0)
set(stray "")
foreach(symbol ${symbols})
  if(symbol MATCHES " (typeinfo for |typeinfo name for |vtable for )?wctp::")
    math(EXPR exported "${exported} + 1")
    if(NOT symbol MATCHES " (typeinfo for |typeinfo name for |vtable for )?wctp::(${public})([^A-Za-z0-9_]|$)"
       OR symbol MATCHES "wctp::WctpControl::Impl")
      list(APPEND stray "${symbol}")
    endif()
  endif()
endforeach()
if(stray)
  list(JOIN stray "\n  " stray)
  message(FATAL_ERROR "exported beyond the public API:\n  ${stray}")
endif()
if(exported EQUAL 0)
  message(FATAL_ERROR "${LIBRARY} exports no symbol of namespace wctp")
endif()
