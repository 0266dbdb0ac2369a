#include "log_decode.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

namespace blockwire::logtool {

// One kind of line the library writes: an opening, numbers each followed by
// a blank, a closing. Field letters:
//   k block key        b block number      p peer id        n size in bytes
//   t tick (ms)        i packet index      l datagram bytes s status (signed)
//   P peer: id, host, first port           h host, the rest of the line
//   r a queue record's two ids, read by side (request: block, peer; reply:
//     key, key; failure: key, code)        q a queue record's first id
struct Form {
  // MatchForm compares it with a line already decoded to UTF-8, and the longest opening that
  // parses wins. Its trailing blank is part of the match; SummaryKey and FormByOpening both trim
  // it, so two openings must not differ in trailing blanks alone.
  std::string_view opening;  // UTF-8, as in the sources
  // The letters stand in the order of the numbers in the line. When empty, nothing but the closing
  // may follow the opening.
  std::string_view fields;
  // Compared after trailing blanks are cut from both sides, so " " and "" accept the same lines. A
  // leading blank still counts: a number takes one blank with it, so " б" needs two blanks after
  // the digits.
  std::string_view closing;
  Kind kind;
  Side side;  // the one side that writes it, else kUnknown
  std::string_view meaning;
  // MatchForm skips such a form; EntryReader::Next looks for it in the raw bytes instead, before
  // any line is split off.
  bool open = false;  // written without a line end
};

namespace {

// The same value as "not known", so a matched line with this side leaves the reader's side as it
// was.
constexpr Side kAny = Side::kUnknown;
constexpr Side kSrv = Side::kServer;
constexpr Side kCli = Side::kClient;

// Every line the library writes but the error entries and the left-out
// counts, which have shapes of their own.
const Form kForms[] = {
    // The two sides' start and end.
    {"Успешно запущен сервер", "", "", Kind::kEvent, kSrv, "server started"},
    {"Ошибка при запуске сервера", "", "", Kind::kEvent, kSrv, "server start failed"},
    {"Закрытие сервера", "", "", Kind::kEvent, kSrv, "server closing"},
    {"Принято для регистрации от клиента ", "n", " б", Kind::kEvent, kCli,
     "registration data taken from the host program"},
    {"Передается клиенту при рег.", "n", " б", Kind::kEvent, kCli,
     "registration reply handed to the host program"},
    {"Отправляется регистрационный запрос к серверу", "", "", Kind::kEvent, kCli,
     "sending the registration request to the server"},
    {"Отпр. запрос ", "n", "б ", Kind::kEvent, kCli, "request sent to the server"},
    {"Получен ответ ", "sn", "б ", Kind::kEvent, kCli, "answer received from the server"},
    {"Принято для отправки от клиента ", "n", " б", Kind::kEvent, kCli,
     "request taken from the host program for sending"},
    {"Передается клиенту ответ сервера", "n", " б", Kind::kEvent, kCli,
     "server's answer handed to the host program"},
    {"Отправляется запрос к серверу на снятие регистрации", "", "", Kind::kEvent, kCli,
     "sending the unregistration request to the server"},
    {"Регистрация на сервере успешно снята", "", "", Kind::kEvent, kCli,
     "unregistered from the server"},
    {"Не удалось корректно снять регистрацию на сервере", "", "", Kind::kEvent, kCli,
     "unregistration from the server did not complete"},
    // The server's answers and its peers.
    {"Отпр. ответ сервера на рег. запрос ", "rn", " ", Kind::kEvent, kSrv,
     "server's reply to a registration request sent"},
    {"Отпр. ответ сервера на запрос ", "krn", " ", Kind::kEvent, kSrv,
     "server's reply to a request sent"},
    {"Снимается с регистрации ", "P", " ", Kind::kEvent, kSrv, "peer unregistering"},
    {"Повтор отвеченного рег. запроса ", "bP", " ", Kind::kEvent, kSrv,
     "repeat of a registration request already answered"},
    {"Доб. в список клиентов ", "P", " ", Kind::kEvent, kAny, "added to the peer list"},
    {"Регистрация клиента. Доб. в список клиентов ", "P", " ", Kind::kEvent, kSrv,
     "client registration: added to the peer list"},
    {"Регистрация клиента. Найден в списке.", "P", " ", Kind::kEvent, kSrv,
     "client registration: already in the peer list"},
    {"Уд. из списка клиентов ", "P", " ", Kind::kEvent, kAny, "removed from the peer list"},
    // Sending, receipts and progress.
    {"ОЗ отложен ", "kl", "б", Kind::kEvent, kAny,
     "receipt report held back: it does not fit the send allowance yet"},
    {"ОЗ ", "k", " ", Kind::kEvent, kAny, "receipt report sent"},
    {"ОЗ(вп)", "k", " ", Kind::kEvent, kAny, "receipt report sent: all packets received"},
    {"По истеч. вр. отпр. из ОО ", "k", " ", Kind::kEvent, kAny,
     "resent from the send queue: its resend time ran out"},
    {"По треб. отпр. из ОО ", "k", " ", Kind::kEvent, kAny, "sent from the send queue on demand"},
    {"Превышен таймаут при отправке блока Id", "k", " ", Kind::kEvent, kAny,
     "sending the block timed out: given up"},
    {"ПЗ(неизв) ", "kt", " ", Kind::kEvent, kAny,
     "receipt report received for a block not in the send queue"},
    {"ПЗ ", "kt", " ", Kind::kEvent, kAny, "receipt report received"},
    {"ВсеД ", "k", " ", Kind::kEvent, kAny, "all packets of the block delivered"},
    {"Получ. % вып. работ для блока Id", "k", " ", Kind::kEvent, kCli,
     "progress report received: the server is working on the request"},
    {"Получен блок Id", "rn", " ", Kind::kEvent, kSrv, "request taken for delivery to the host"},
    {"Отпр. % вып. работ для блока Id", "k", " ", Kind::kEvent, kSrv,
     "progress report sent: the request is being worked on"},
    {"Таймаут в оч. сборки блок Id ", "kt", " ", Kind::kEvent, kAny,
     "block timed out in the assembly queue: dropped"},
    // The queues (lList).
    {"ДвОП ", "rn", " ", Kind::kList, kAny, "added to the receive queue"},
    {"УиОП ", "q", " ", Kind::kList, kAny, "removed from the receive queue"},
    {"ДвОО ", "k", " ", Kind::kList, kAny, "added to the send queue"},
    {"УизОО ", "k", " ", Kind::kList, kAny, "removed from the send queue"},
    {"ДвОС ", "k", " ", Kind::kList, kAny, "added to the assembly queue"},
    {"УиОС ", "k", " ", Kind::kList, kAny, "removed from the assembly queue"},
    // Packets (lPack).
    {"ПП ", "kilt", "", Kind::kPacket, kAny, "packet received"},
    {"ОП ", "kilt", "", Kind::kPacket, kAny, "packet sent"},
    // Failures, always written.
    {"SendFromServer: не помещается в блок ", "n", "б", Kind::kFailure, kSrv,
     "the registration reply does not fit in a block"},
    {"SendFromServer: нет памяти ", "n", "б", Kind::kFailure, kSrv,
     "no memory for the registration reply"},
    {"blockwire_server_take: нет памяти ", "n", "б", Kind::kFailure, kSrv,
     "no memory for the taken message's copy; it waits for the next take"},
    {"WaitInitNetClient: не помещается в блок или нет памяти ", "n", "б", Kind::kFailure, kCli,
     "the registration does not fit in a block, or no memory for it"},
    {"WaitSendToServer: не помещается в блок или нет памяти ", "n", "б", Kind::kFailure, kCli,
     "the request does not fit in a block, or no memory for it"},
    {"Не допустимо использование WaitSendToServer1", "", "", Kind::kFailure, kCli,
     "WaitSendToServer1 is not allowed here: the client is not registered", true},
    {"AddPeer: номер занят ", "p", "", Kind::kFailure, kAny,
     "a peer with this id is already listed"},
    {"AddProvisional: нет места для нового отправителя", "", "", Kind::kFailure, kSrv,
     "no room for a new sender: its datagram was dropped"},
    {"RegisterPeer: нет свободного номера ", "h", "", Kind::kFailure, kSrv,
     "no free peer id for the registering host"},
    {"Блок не поместится в память ", "kn", "б", Kind::kFailure, kAny,
     "a block announced larger than memory allows: refused"},
    {"Сборка блоков узла сверх MaxAssemblyMiB ", "kn", "б", Kind::kFailure, kAny,
     "the peer's blocks under assembly would exceed MaxAssemblyMiB: refused"},
    {"Передача в очередь приема сверх предела ", "kn", "б", Kind::kFailure, kAny,
     "a completed block found the receive queue busy and the blocks waiting for it at their "
     "bound: not acknowledged, its sender sends it again"},
    {"LockList", "", "", Kind::kFailure, kSrv, "the receive queue could not be locked in time"},
    {"SendToClient", "", "", Kind::kFailure, kSrv, "the answer to a request was not queued"},
    {"RegistrationInProgress", "", "", Kind::kFailure, kSrv,
     "a further registration from a sender whose first is being answered: dropped"},
    {"SockAddr", "", "", Kind::kFailure, kAny, "a host name did not resolve to an IPv4 address"},
    {"CloseHandleErr", "", "", Kind::kFailure, kAny, "a thread's handle was not closed"},
    {"CreateSendThr", "", "", Kind::kFailure, kAny, "the send queue or the peer table was not made"},
    {"TerminateSendThr", "", "", Kind::kFailure, kAny, "the send queue did not stop cleanly"},
    {"WaitForSingleObject ERROR", "", "", Kind::kFailure, kAny, "a wait of the library failed"},
    {"CreateRecvThr", "", "", Kind::kFailure, kAny, "the I/O loop or the delivery thread did not start, or the receive queues were not made"},
    {"TerminateRecvThr", "", "", Kind::kFailure, kAny, "the I/O loop, the receive queues or the delivery thread did not stop cleanly"},
    {"DeliveryScreen", "", "", Kind::kFailure, kSrv,
     "a request failed the delivery screen: dropped"},
    {"ParseDatagram", "", "", Kind::kFailure, kAny, "a malformed datagram: dropped"},
    {"SendBuffer", "", "", Kind::kFailure, kAny, "a packet was not sent"},
    {"InitWinSock2", "", "", Kind::kFailure, kAny, "the sockets were not opened"},
    {"InitSocket", "", "", Kind::kFailure, kAny, "the sockets were not opened"},
    {"InitSocketNum", "", "", Kind::kFailure, kAny,
     "a socket found no free port up to the highest allowed"},
    {"CloseWinSock2", "", "", Kind::kFailure, kAny, "the sockets did not close cleanly"},
    {"SendWindow", "", "", Kind::kFailure, kAny, "Net.ini: SendWindow is out of range"},
    {"FastResend", "", "", Kind::kFailure, kAny, "Net.ini: FastResend is neither 0 nor 1"},
    {"MaxAssemblyMiB", "", "", Kind::kFailure, kAny, "Net.ini: MaxAssemblyMiB is out of range"},
    {"BlockTimeout", "", "", Kind::kFailure, kAny,
     "Net.ini: BlockTimeout is too small or no number"},
    {"BusyPollUs", "", "", Kind::kFailure, kAny, "Net.ini: BusyPollUs is out of range"},
    {"LocalPort", "", "", Kind::kFailure, kAny, "Net.ini: LocalPort holds no number"},
    {"ServerPort", "", "", Kind::kFailure, kCli, "Net.ini: ServerPort holds no number"},
    {"ReadNetConfig", "", "", Kind::kFailure, kAny, "Net.ini is missing, unreadable or incomplete"},
    {"RunNetServer", "", "", Kind::kFailure, kSrv, "the server did not start"},
    {"CloseNetSever", "", "", Kind::kFailure, kSrv, "the server did not close cleanly"},
    {"PrepareClient", "", "", Kind::kFailure, kCli, "the client did not start or register"},
    {"ReleaseNetClient", "", "", Kind::kFailure, kCli, "the client did not close cleanly"},
};

// The calls whose failures are error entries: name, four code bytes, text.
struct ErrorCall {
  // ASCII, so it can be compared with the log's raw bytes before they are decoded.
  std::string_view name;
  std::string_view meaning;
};
const ErrorCall kErrorCalls[] = {
    {"CloseHandle", "closing a thread's handle failed"},
    {"CreateEvent", "creating an event failed"},
    {"CreateThread", "starting a thread failed"},
    {"WaitForSingleObject", "waiting for an event or a thread failed"},
    {"SetEvent", "setting an event failed"},
    {"ResetEvent", "resetting an event failed"},
    {"WSASetEvent", "setting a socket's event failed"},
    {"WSAResetEvent", "resetting a socket's event failed"},
    {"WSAWaitForMultipleEvents", "waiting on the sockets failed: the I/O loop stops"},
    {"recvfrom", "a datagram was not received, or it was empty or too long"},
    {"sendto", "a datagram was not sent"},
    {"WSAStartup", "the socket layer did not start"},
    {"WSACreateEvent", "creating a socket's event failed"},
    {"socket", "creating a UDP socket failed"},
    {"bind", "binding a socket to its address and port failed (the next port is tried)"},
    {"WSAEventSelect", "tying a socket to its event failed"},
    {"WSACloseEvent", "closing a socket's event failed"},
    {"closesocket", "closing a socket failed"},
};

// Compared with the decoded line, unlike the names in kErrorCalls.
constexpr std::string_view kLeftOutOpening = "Пропущено повторов ";

// Abbreviations, matched as whole words (numbers stuck to them aside).
struct Abbreviation {
  std::string_view abbr;
  std::string_view english;
};
// Since whole words are compared, "ОЗ" and "ОЗ(вп)" can both be listed without the shorter one
// claiming the longer. An entry of two words would never match; the left-out opening is therefore
// handled apart in Abbreviations.
const Abbreviation kAbbreviations[] = {
    {"Отпр.", "sent"},
    {"отпр.", "sent"},
    {"рег.", "registration"},
    {"б", "bytes"},
    {"Доб.", "added"},
    {"Уд.", "removed"},
    {"ОЗ", "receipt report sent"},
    {"ОЗ(вп)", "receipt report sent, all packets received"},
    {"ПЗ", "receipt report received"},
    {"ПЗ(неизв)", "receipt report received for an unknown block"},
    {"ВсеД", "all delivered"},
    {"ОО", "send queue"},
    {"ДвОО", "added to the send queue"},
    {"УизОО", "removed from the send queue"},
    {"ДвОП", "added to the receive queue"},
    {"УиОП", "removed from the receive queue"},
    {"ДвОС", "added to the assembly queue"},
    {"УиОС", "removed from the assembly queue"},
    {"ПП", "packet received"},
    {"ОП", "packet sent"},
    {"истеч.", "expiry"},
    {"вр.", "time"},
    {"треб.", "demand"},
    {"Получ.", "received"},
    {"вып.", "done"},
    {"%", "progress (share of the work done)"},
    {"оч.", "queue"},
    {"Id", "the block's identifier"},
};

// ---- Text ------------------------------------------------------------------

// 0x80..0xBF; 0xC0..0xFF are U+0410..U+044F in order. 0 marks 0x98.
const uint16_t kCp1251High[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409,
    0x2039, 0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0,
    0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB,
    0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6,
    0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
};

// Two ranges need no table: ASCII stays as it is, and 0xCE gives 0x410 + 0x0E = 0x41E. The result
// is 0 for 0x98 but also for a zero byte, so a caller that reads 0 as "not assigned" must take
// control bytes out first, as Cp1251ToUtf8 does.
uint32_t Cp1251CodePoint(uint8_t b) {
  if (b < 0x80) return b;
  if (b >= 0xC0) return 0x410u + (b - 0xC0u);
  return kCp1251High[b - 0x80];
}

// Writes one to three bytes, enough up to U+FFFF, and no CP1251 character lies beyond that. For
// 0x41E the two-byte branch gives 0xC0 | 0x10 = 0xD0 and 0x80 | 0x1E = 0x9E.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A tab passes as text. A CR counts when it is inside a line, because the readers take off only
// the one before the LF.
bool IsControl(uint8_t b) { return (b < 0x20 && b != '\t') || b == 0x7F; }

// Returns a view into the same bytes, so the result lives no longer than what was passed in.
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// ---- Codes -----------------------------------------------------------------

struct CodeName {
  int32_t code;
  const char* name;
};

const CodeName kWinsock[] = {
    {10004, "WSAEINTR"},
    {10009, "WSAEBADF"},
    {10013, "WSAEACCES"},
    {10014, "WSAEFAULT"},
    {10022, "WSAEINVAL"},
    {10024, "WSAEMFILE"},
    {10035, "WSAEWOULDBLOCK"},
    {10036, "WSAEINPROGRESS"},
    {10037, "WSAEALREADY"},
    {10038, "WSAENOTSOCK"},
    {10039, "WSAEDESTADDRREQ"},
    {10040, "WSAEMSGSIZE"},
    {10041, "WSAEPROTOTYPE"},
    {10042, "WSAENOPROTOOPT"},
    {10043, "WSAEPROTONOSUPPORT"},
    {10044, "WSAESOCKTNOSUPPORT"},
    {10045, "WSAEOPNOTSUPP"},
    {10046, "WSAEPFNOSUPPORT"},
    {10047, "WSAEAFNOSUPPORT"},
    {10048, "WSAEADDRINUSE"},
    {10049, "WSAEADDRNOTAVAIL"},
    {10050, "WSAENETDOWN"},
    {10051, "WSAENETUNREACH"},
    {10052, "WSAENETRESET"},
    {10053, "WSAECONNABORTED"},
    {10054, "WSAECONNRESET"},
    {10055, "WSAENOBUFS"},
    {10056, "WSAEISCONN"},
    {10057, "WSAENOTCONN"},
    {10058, "WSAESHUTDOWN"},
    {10059, "WSAETOOMANYREFS"},
    {10060, "WSAETIMEDOUT"},
    {10061, "WSAECONNREFUSED"},
    {10062, "WSAELOOP"},
    {10063, "WSAENAMETOOLONG"},
    {10064, "WSAEHOSTDOWN"},
    {10065, "WSAEHOSTUNREACH"},
    {10066, "WSAENOTEMPTY"},
    {10067, "WSAEPROCLIM"},
    {10068, "WSAEUSERS"},
    {10069, "WSAEDQUOT"},
    {10070, "WSAESTALE"},
    {10071, "WSAEREMOTE"},
    {10091, "WSASYSNOTREADY"},
    {10092, "WSAVERNOTSUPPORTED"},
    {10093, "WSANOTINITIALISED"},
    {10101, "WSAEDISCON"},
    {10102, "WSAENOMORE"},
    {10103, "WSAECANCELLED"},
    {10104, "WSAEINVALIDPROCTABLE"},
    {10105, "WSAEINVALIDPROVIDER"},
    {10106, "WSAEPROVIDERFAILEDINIT"},
    {10107, "WSASYSCALLFAILURE"},
    {10108, "WSASERVICE_NOT_FOUND"},
    {10109, "WSATYPE_NOT_FOUND"},
    {10110, "WSA_E_NO_MORE"},
    {10111, "WSA_E_CANCELLED"},
    {10112, "WSAEREFUSED"},
    {11001, "WSAHOST_NOT_FOUND"},
    {11002, "WSATRY_AGAIN"},
    {11003, "WSANO_RECOVERY"},
    {11004, "WSANO_DATA"},
};

// The Win32 codes the library's calls (events, threads, waits, files,
// WSA* event calls) are likely to leave.
const CodeName kWin32[] = {
    {1, "ERROR_INVALID_FUNCTION"},
    {2, "ERROR_FILE_NOT_FOUND"},
    {3, "ERROR_PATH_NOT_FOUND"},
    {4, "ERROR_TOO_MANY_OPEN_FILES"},
    {5, "ERROR_ACCESS_DENIED"},
    {6, "ERROR_INVALID_HANDLE"},
    {8, "ERROR_NOT_ENOUGH_MEMORY"},
    {14, "ERROR_OUTOFMEMORY"},
    {19, "ERROR_WRITE_PROTECT"},
    {21, "ERROR_NOT_READY"},
    {32, "ERROR_SHARING_VIOLATION"},
    {33, "ERROR_LOCK_VIOLATION"},
    {38, "ERROR_HANDLE_EOF"},
    {39, "ERROR_HANDLE_DISK_FULL"},
    {50, "ERROR_NOT_SUPPORTED"},
    {80, "ERROR_FILE_EXISTS"},
    {87, "ERROR_INVALID_PARAMETER"},
    {109, "ERROR_BROKEN_PIPE"},
    {111, "ERROR_BUFFER_OVERFLOW"},
    {112, "ERROR_DISK_FULL"},
    {122, "ERROR_INSUFFICIENT_BUFFER"},
    {123, "ERROR_INVALID_NAME"},
    {126, "ERROR_MOD_NOT_FOUND"},
    {127, "ERROR_PROC_NOT_FOUND"},
    {183, "ERROR_ALREADY_EXISTS"},
    {258, "WAIT_TIMEOUT"},
    {995, "ERROR_OPERATION_ABORTED"},
    {996, "ERROR_IO_INCOMPLETE"},
    {997, "ERROR_IO_PENDING"},
    {1114, "ERROR_DLL_INIT_FAILED"},
    {1450, "ERROR_NO_SYSTEM_RESOURCES"},
    {1455, "ERROR_COMMITMENT_LIMIT"},
    {1460, "ERROR_TIMEOUT"},
};

// The # operator takes the argument before macro expansion, so EPERM gives its number and the text
// "EPERM". Passed on through a second macro, the name would already have become a number.
#define BW_ERRNO(e) \
  { e, #e }
// This machine's errno numbers (Linux ones on Linux), by the standard's names.
const CodeName kErrno[] = {
    BW_ERRNO(EPERM),        BW_ERRNO(ENOENT),
    BW_ERRNO(ESRCH),        BW_ERRNO(EINTR),
    BW_ERRNO(EIO),          BW_ERRNO(ENXIO),
    BW_ERRNO(E2BIG),        BW_ERRNO(ENOEXEC),
    BW_ERRNO(EBADF),        BW_ERRNO(ECHILD),
    BW_ERRNO(EAGAIN),       BW_ERRNO(ENOMEM),
    BW_ERRNO(EACCES),       BW_ERRNO(EFAULT),
    BW_ERRNO(EBUSY),        BW_ERRNO(EEXIST),
    BW_ERRNO(EXDEV),        BW_ERRNO(ENODEV),
    BW_ERRNO(ENOTDIR),      BW_ERRNO(EISDIR),
    BW_ERRNO(EINVAL),       BW_ERRNO(ENFILE),
    BW_ERRNO(EMFILE),       BW_ERRNO(ENOTTY),
    BW_ERRNO(ETXTBSY),      BW_ERRNO(EFBIG),
    BW_ERRNO(ENOSPC),       BW_ERRNO(ESPIPE),
    BW_ERRNO(EROFS),        BW_ERRNO(EMLINK),
    BW_ERRNO(EPIPE),        BW_ERRNO(EDOM),
    BW_ERRNO(ERANGE),       BW_ERRNO(EDEADLK),
    BW_ERRNO(ENAMETOOLONG), BW_ERRNO(ENOLCK),
    BW_ERRNO(ENOSYS),       BW_ERRNO(ENOTEMPTY),
    BW_ERRNO(ELOOP),        BW_ERRNO(ENOMSG),
    BW_ERRNO(EIDRM),        BW_ERRNO(ENOSTR),
    BW_ERRNO(ENODATA),      BW_ERRNO(ETIME),
    BW_ERRNO(ENOSR),        BW_ERRNO(ENOLINK),
    BW_ERRNO(EPROTO),       BW_ERRNO(EBADMSG),
    BW_ERRNO(EOVERFLOW),    BW_ERRNO(EILSEQ),
    BW_ERRNO(ENOTSOCK),     BW_ERRNO(EDESTADDRREQ),
    BW_ERRNO(EMSGSIZE),     BW_ERRNO(EPROTOTYPE),
    BW_ERRNO(ENOPROTOOPT),  BW_ERRNO(EPROTONOSUPPORT),
    BW_ERRNO(EOPNOTSUPP),   BW_ERRNO(EAFNOSUPPORT),
    BW_ERRNO(EADDRINUSE),   BW_ERRNO(EADDRNOTAVAIL),
    BW_ERRNO(ENETDOWN),     BW_ERRNO(ENETUNREACH),
    BW_ERRNO(ENETRESET),    BW_ERRNO(ECONNABORTED),
    BW_ERRNO(ECONNRESET),   BW_ERRNO(ENOBUFS),
    BW_ERRNO(EISCONN),      BW_ERRNO(ENOTCONN),
    BW_ERRNO(ETIMEDOUT),    BW_ERRNO(ECONNREFUSED),
    BW_ERRNO(EHOSTUNREACH), BW_ERRNO(EALREADY),
    BW_ERRNO(EINPROGRESS),  BW_ERRNO(ECANCELED),
    BW_ERRNO(EOWNERDEAD),   BW_ERRNO(ENOTRECOVERABLE),
};
#undef BW_ERRNO

// The array's size comes from its type, so a table can grow without a count to keep up. The first
// equal code wins; nullptr means the code is not listed, and callers test for it.
template <size_t N>
const char* Lookup(const CodeName (&table)[N], int32_t code) {
  for (const CodeName& c : table)
    if (c.code == code) return c.name;
  return nullptr;
}

// Whether `text` is what this machine's strerror says for errno e.
bool StrerrorSays(int e, std::string_view text) {
  // An entry without a system text proves nothing about which system wrote it, so it never counts
  // as a match.
  if (text.empty()) return false;
  // The pointer may refer to storage that the next strerror call reuses, so the text is compared
  // at once and not kept. The words are those of the machine that decodes the log, not of the one
  // that wrote it.
  const char* s = std::strerror(e);
  return s && TrimRight(text) == std::string_view(s);
}

// The failure statuses a client's waiting call can end with.
std::string Failure(int64_t status) {
  // Stays for each status not listed below, so the number is still shown: -7 gives "failure -7
  // (unknown failure)".
  const char* words = "unknown failure";
  switch (status) {
    case -1:
      words = "not sent, or the wait failed";
      break;
    case -5:
      words = "woken without an answer";
      break;
    case -10:
      words = "abandoned with packets unacknowledged";
      break;
    case -11:
      words = "acknowledged but never answered";
      break;
    case -12:
      words = "the answer began but did not complete";
      break;
    default:
      break;
  }
  return "failure " + std::to_string(status) + " (" + words + ")";
}

// ---- Fields ----------------------------------------------------------------

// A number written by UNum or Num: digits (a sign for signed ones) and a
// blank.
bool ReadNumber(std::string_view& s, bool is_signed, int64_t& v) {
  size_t i = 0;
  bool neg = false;
  if (is_signed && i < s.size() && s[i] == '-') {
    neg = true;
    ++i;
  }
  const size_t digits_at = i;
  uint64_t u = 0;
  // The limit of 11 digits keeps u far below the range of 64 bits, so the sum cannot wrap. A
  // longer run stops at a digit, and the test for a blank then refuses it.
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - digits_at < 11) {
    u = u * 10 + static_cast<uint64_t>(s[i] - '0');
    ++i;
  }
  // The blank is required, so "5б" and a number at the very end of the text are refused. Callers
  // must therefore pass text whose trailing blanks have not been cut.
  if (i == digits_at || i >= s.size() || s[i] != ' ') return false;
  // Accepts just what 32 bits hold: up to 4294967295 unsigned, and from -2147483648 to 2147483647
  // signed. Both v and s are changed only after this test, so a failed read leaves them alone.
  if (neg ? u > 0x80000000ull : u > (is_signed ? 0x7FFFFFFFull : 0xFFFFFFFFull)) return false;
  v = neg ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
  // Takes the blank as well, so the next field starts at its own first character.
  s.remove_prefix(i + 1);
  return true;
}

void AddField(std::string& out, const std::string& f) {
  if (!out.empty()) out += ", ";
  out += f;
}

// id2 is the number written first and id1 the second; with `both` false id1 is ignored. For a
// client, "65537 -11 " becomes "key 65537 (peer 1, block 1), failure -11 (acknowledged but never
// answered)"; for a server the same first number would be a block.
std::string RecordFields(Side side, int64_t id2, int64_t id1, bool both) {
  const auto key = static_cast<uint32_t>(id2);
  switch (side) {
    case Side::kServer:
      // A request: its block number and its sender.
      if (!both) return "request block " + std::to_string(id2);
      return "request of peer " + std::to_string(id1) + ", block " + std::to_string(id2);
    case Side::kClient: {
      std::string f = DescribeKey(key);
      // Compared as 32-bit patterns and before the sign is looked at. The second number is read as
      // signed, so a key of 2147549185 may come as -2147418111; testing for a negative first would
      // report that as a failure.
      if (!both || static_cast<uint32_t>(id1) == key) return f;
      if (id1 < 0) return f + ", " + Failure(id1);
      return f + ", id " + std::to_string(id1);
    }
    case Side::kUnknown:
      break;
  }
  // The numbers alone do not tell a block number from a key, so they are given without a meaning.
  std::string f = "first id " + std::to_string(id2);
  if (both) f += ", second id " + std::to_string(id1);
  return f + " (which side wrote the log is not known: see --side)";
}

// Parses the fields of `f` from `rest` (the text after the opening) into
// readable words; false when the text does not have the form's shape.
bool ParseFields(const Form& f, std::string_view rest, Side side, std::string& out) {
  // On failure `out` may hold the fields read so far, so a caller must use it only when the result
  // is true. `rest` is a copy of the view, and the caller's own text does not move.
  out.clear();
  for (char c : f.fields) {
    int64_t v = 0, w = 0;
    switch (c) {
      case 'P': {
        // Id, host and port, with the host running to the next blank: "3 alpha 2500 " becomes
        // "peer 3 at alpha:2500".
        if (!ReadNumber(rest, false, v)) return false;
        const size_t blank = rest.find(' ');
        if (blank == std::string_view::npos) return false;
        const std::string_view host = rest.substr(0, blank);
        rest.remove_prefix(blank + 1);
        if (!ReadNumber(rest, false, w)) return false;
        AddField(out, "peer " + std::to_string(v) + " at " + std::string(host) + ":" +
                          std::to_string(w));
        break;
      }
      case 'h': {
        const std::string_view host = TrimRight(rest);
        // The host takes the whole rest, so 'h' must be the last letter of its form and the
        // closing must be empty.
        rest = {};
        AddField(out, "host '" + std::string(host) + "'");
        break;
      }
      case 'r':
        // The first id is read unsigned and the second signed, because the second place may hold a
        // negative failure code.
        if (!ReadNumber(rest, false, v) || !ReadNumber(rest, true, w)) return false;
        AddField(out, RecordFields(side, v, w, true));
        break;
      case 'q':
        if (!ReadNumber(rest, false, v)) return false;
        AddField(out, RecordFields(side, v, 0, false));
        break;
      case 's':
        if (!ReadNumber(rest, true, v)) return false;
        // A reply's status is its key; a failure's, the failure.
        AddField(out, v >= 0 ? "success, " + DescribeKey(static_cast<uint32_t>(v)) : Failure(v));
        break;
      default:
        // The remaining letters all stand for one unsigned number and differ only in the words
        // around it.
        if (!ReadNumber(rest, false, v)) return false;
        const std::string n = std::to_string(v);
        switch (c) {
          case 'k':
            AddField(out, DescribeKey(static_cast<uint32_t>(v)));
            break;
          case 'b':
            AddField(out, "block " + n);
            break;
          case 'p':
            AddField(out, "peer " + n);
            break;
          case 'n':
          case 'l':
            AddField(out, n + " bytes");
            break;
          case 't':
            AddField(out, "tick " + n + " ms");
            break;
          case 'i':
            AddField(out, "packet " + n);
            break;
          default:
            // A letter in the table without a case here makes its form match no line.
            return false;
        }
    }
  }
  // Text left over after the fields refuses the form. This is what keeps "InitSocket" from
  // claiming "InitSocketNum": after the shorter opening "Num" remains, which is not its closing.
  return TrimRight(rest) == TrimRight(f.closing);
}

// The form `text` (one line, UTF-8) has, with the longest opening that fits.
const Form* MatchForm(std::string_view text, Side side, std::string& fields) {
  const Form* best = nullptr;
  // Each attempt parses into this scratch string, so a later form that fails halfway cannot spoil
  // the fields of the best one so far.
  std::string f;
  for (const Form& form : kForms) {
    if (form.open || !StartsWith(text, form.opening)) continue;
    // An opening no longer than the best one cannot win, so it is not parsed. Of two equal
    // openings that both parse, the earlier in the table stays.
    if (best && best->opening.size() >= form.opening.size()) continue;
    if (!ParseFields(form, text.substr(form.opening.size()), side, f)) continue;
    best = &form;
    fields = f;
  }
  return best;
}

}  // namespace

// ---- Public pieces -------------------------------------------------------------

std::string Cp1251ToUtf8(std::string_view bytes, size_t* invalid) {
  std::string out;
  // Cyrillic letters take two bytes each. Characters of three bytes and the four-character \xNN
  // forms may need more, and the string then grows by itself.
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto b = static_cast<uint8_t>(ch);
    // Must come before the lookup, which would turn a zero byte into the same 0 as the unassigned
    // 0x98. A byte 0x01 is shown as the four characters \x01.
    if (IsControl(b)) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      continue;
    }
    const uint32_t cp = Cp1251CodePoint(b);
    if (cp == 0) {
      // The count is added to, never reset, so the caller starts it at 0; it may also pass null
      // when it does not want the count.
      if (invalid) ++*invalid;
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, cp);
    }
  }
  return out;
}

// The way back from Cp1251ToUtf8 for table text that has to be found in raw log bytes. It does not
// undo \xNN: those four characters stay as they are.
std::string Utf8ToCp1251(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<uint8_t>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Kept for a byte that starts no two-byte or three-byte sequence, or one the text cuts short.
    // No high CP1251 byte maps to '?', so the search below then leaves '?' too; a four-byte
    // character comes out as four of them.
    uint32_t cp = '?';
    if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      cp = (c & 0x1Fu) << 6 | (static_cast<uint8_t>(utf8[i + 1]) & 0x3Fu);
      i += 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < utf8.size()) {
      cp = (c & 0x0Fu) << 12 | (static_cast<uint8_t>(utf8[i + 1]) & 0x3Fu) << 6 |
           (static_cast<uint8_t>(utf8[i + 2]) & 0x3Fu);
      i += 3;
    } else {
      ++i;
    }
    char b = '?';
    // Searches the 128 high bytes backwards through Cp1251CodePoint, so both directions rest on
    // one table. A character CP1251 lacks finds no byte and stays '?'.
    for (unsigned x = 0x80; x <= 0xFF; ++x)
      if (Cp1251CodePoint(static_cast<uint8_t>(x)) == cp) b = static_cast<char>(x);
    out += b;
  }
  return out;
}

// The peer is in the high 16 bits and the block in the low 16: 65538 is peer 1, block 2.
KeyParts SplitKey(uint32_t key) {
  return KeyParts{static_cast<uint16_t>(key >> 16), static_cast<uint16_t>(key & 0xFFFF)};
}

std::string DescribeKey(uint32_t key) {
  const KeyParts k = SplitKey(key);
  return "key " + std::to_string(key) + " (peer " + std::to_string(k.peer) + ", block " +
         std::to_string(k.block) + ")";
}

// One number can mean different things on Linux and Windows, so the system's text helps to choose
// the name. Pass the text decoded to UTF-8, or empty when the entry has none; a code that is in
// none of the tables gives "unknown".
std::string ErrorName(int32_t code, std::string_view text) {
  if (code == 0) return "no error";
  if (code >= 10000) {
    // The Linux build writes an errno it has no Winsock number for as
    // 10000 + errno, with strerror's text.
    const int e = code - 10000;
    // The text is asked first because the two ranges overlap. With Linux numbers, 10037 with
    // strerror's text for 37 is ENOLCK, and with any other text it is WSAEALREADY.
    const char* errno_name = Lookup(kErrno, e);
    const char* wsa = Lookup(kWinsock, code);
    if (errno_name && StrerrorSays(e, text)) return std::string(errno_name) + " (10000 + errno)";
    if (wsa) return wsa;
    return "unknown";
  }
  // Negative codes are in no table and end as "unknown".
  const char* errno_name = code > 0 ? Lookup(kErrno, code) : nullptr;
  const char* win32 = Lookup(kWin32, code);
  if (errno_name && StrerrorSays(code, text)) return errno_name;
  // strerror's texts are ASCII; FormatMessage's in Russian are not.
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Code 5 on Linux shows the order: strerror's own text gives EIO, a Cyrillic text gives
  // ERROR_ACCESS_DENIED, and an empty or other ASCII text gives both names. An empty text counts
  // as ASCII, so it settles nothing here.
  if (win32 && !ascii) return win32;
  if (errno_name && win32) return std::string(errno_name) + " (Linux) or " + win32 + " (Windows)";
  if (win32) return win32;
  if (errno_name) return errno_name;
  return "unknown";
}

// Plural names, since FormatSummary puts them before a count.
const char* KindName(Kind k) {
  switch (k) {
    case Kind::kEvent:
      return "events";
    case Kind::kList:
      return "queue lines";
    case Kind::kPacket:
      return "packet lines";
    case Kind::kFailure:
      return "failure lines";
    case Kind::kError:
      return "error entries";
    case Kind::kLeftOut:
      return "left-out counts";
    case Kind::kUnknown:
      return "unknown lines";
    case Kind::kBroken:
      return "malformed";
  }
  return "?";
}

// The form is asked before the kind, so a line that was cut and marked malformed still gets its
// meaning. An error entry cut short inside its code has neither a form nor the error kind, and its
// meaning is empty.
std::string Meaning(const Entry& e) {
  if (e.form) return std::string(e.form->meaning);
  if (e.kind == Kind::kError) {
    for (const ErrorCall& c : kErrorCalls)
      if (c.name == e.name) return std::string(c.meaning);
  }
  if (e.kind == Kind::kLeftOut)
    return std::to_string(e.left_out) + " more \"" + e.name +
           "\" entries left out by the log's limit of a few a second";
  return {};
}

// Splits the text at each blank and explains a known word once, at its first place. Two blanks in
// a row give an empty word, which matches nothing.
std::string Abbreviations(const Entry& e) {
  std::string out;
  std::vector<std::string_view> seen;
  std::string_view rest = e.text;
  while (!rest.empty()) {
    const size_t blank = rest.find(' ');
    // For the last word `blank` is npos, and substr then takes everything that is left.
    std::string_view word = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
    // Numbers are written right next to some words: "ОЗ(вп)65536", "5б".
    while (!word.empty() && word.front() >= '0' && word.front() <= '9') word.remove_prefix(1);
    while (!word.empty() && word.back() >= '0' && word.back() <= '9') word.remove_suffix(1);
    for (const Abbreviation& a : kAbbreviations) {
      if (word != a.abbr || std::find(seen.begin(), seen.end(), a.abbr) != seen.end()) continue;
      seen.push_back(a.abbr);
      if (!out.empty()) out += "; ";
      out += std::string(a.abbr) + ": " + std::string(a.english);
    }
  }
  // This opening is two words and so has no place in the table of single words; its explanation is
  // added by hand.
  if (e.kind == Kind::kLeftOut) {
    if (!out.empty()) out += "; ";
    out += "Пропущено повторов: repeats left out";
  }
  return out;
}

// Leaves out the numbers that vary from line to line, so all lines of one form are counted
// together. Errors are split by call, code and name, as in "bind: 10048 WSAEADDRINUSE"; the name
// may depend on the text, so one code can give two keys.
std::string SummaryKey(const Entry& e) {
  if (e.form) return std::string(TrimRight(e.form->opening));
  if (e.kind == Kind::kError)
    return e.name + ": " + std::to_string(e.code) + " " + ErrorName(e.code, e.text);
  if (e.kind == Kind::kLeftOut) return e.name;
  return {};
}

// ---- Reading -------------------------------------------------------------------

EntryReader::EntryReader(std::istream& in, Side side) : in_(in), side_(side) {}

// Afterwards at least n unread bytes are in the buffer, or the input has ended; callers rely on
// this to tell a short rest from a long line. Erasing and appending may move the bytes, so a view
// taken from Ahead before the call must not be used after it.
void EntryReader::Fill(size_t n) {
  // The used part is dropped only once it makes up half the buffer, so the bytes behind it are not
  // moved for every entry.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[16384];
  while (!eof_ && Avail() < n) {
    in_.read(chunk, sizeof chunk);
    const std::streamsize got = in_.gcount();
    if (got > 0) buf_.append(chunk, static_cast<size_t>(got));
    // A last, short read sets the stream's fail state too, so the bytes it did bring are appended
    // first. bad() then tells a read error from the plain end of the input.
    if (!in_) {
      eof_ = true;
      read_failed_ = in_.bad();
    }
  }
}

// Only moves pos_ and leaves the buffer in place, so views into it stay valid until the next Fill.
// Each LF passed counts as a line, even one among an error's code bytes: code 10 is stored as 0A
// 00 00 00 and moves line_ on by one.
void EntryReader::Consume(size_t n) {
  n = std::min(n, Avail());
  line_ +=
      static_cast<size_t>(std::count(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                     buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + n), '\n'));
  pos_ += n;
}

// False means the end of the input and nothing else; a damaged entry is still returned, with its
// problems listed. The entry is reset first, so callers can pass the same one again and again.
bool EntryReader::Next(Entry& e) {
  e = Entry{};
  // Read ahead once for all the attempts below. An error entry needs the most: its name (24 bytes
  // at the longest), 4 code bytes, and one byte more than kMaxLine to show that its text is too
  // long.
  Fill(kMaxLine + 64);
  if (Avail() == 0) return false;
  // Taken before anything is consumed, so it is the line where the entry starts.
  e.line = line_;
  const std::string_view ahead = Ahead();
  // The entry written without a line end: the next one follows on its line.
  static const std::vector<std::pair<const Form*, std::string>> open_forms = [] {
    // Built on the first call and kept, in CP1251 because it is compared with bytes not yet
    // decoded.
    std::vector<std::pair<const Form*, std::string>> v;
    for (const Form& f : kForms)
      if (f.open) v.emplace_back(&f, Utf8ToCp1251(f.opening));
    return v;
  }();
  for (const auto& [f, bytes] : open_forms) {
    if (!StartsWith(ahead, bytes)) continue;
    e.kind = f->kind;
    e.form = f;
    e.text = std::string(f->opening);
    // Only the opening is taken. What follows on the same line is left for the next call, which
    // gives it the same line number.
    Consume(bytes.size());
    return true;
  }
  // Must be tried before ReadLine, which would end the entry at an LF byte within the code. Code
  // 10 would then be split after its first byte.
  if (ReadError(e)) return true;
  ReadLine(e);
  return true;
}

// Returns false without changing the entry or the buffer, so ReadLine can start from the same
// place.
bool EntryReader::ReadError(Entry& e) {
  const std::string_view ahead = Ahead();
  const ErrorCall* call = nullptr;
  for (const ErrorCall& c : kErrorCalls)
    if (StartsWith(ahead, c.name) && (!call || c.name.size() > call->name.size())) call = &c;
  if (!call) return false;
  // A line the library writes as it is comes first: "CloseHandleErr" and
  // "WaitForSingleObject ERROR" begin with a call's name.
  const size_t nl = ahead.substr(0, kMaxLine).find('\n');
  if (nl != std::string_view::npos) {
    std::string_view line = ahead.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string fields;
    // The whole line has to fit a form, closing included, so an entry that merely begins with a
    // call's name goes on as an error.
    if (MatchForm(Cp1251ToUtf8(line), side_, fields)) return false;
  }
  e.kind = Kind::kError;
  e.name = std::string(call->name);
  const size_t at = call->name.size();
  // Next has already asked for far more bytes than this, so so few can only mean the end of the
  // input. The rest is consumed, and the next call returns false.
  if (ahead.size() < at + 4) {
    e.kind = Kind::kBroken;
    e.text = e.name;
    e.problems.push_back("error entry \"" + e.name +
                         "\" cut short: " + std::to_string(ahead.size() - at) +
                         " of its 4 code bytes, then the end of the input");
    Consume(ahead.size());
    return true;
  }
  // The code is stored low byte first: 40 27 00 00 is 0x2740, or 10048. Unsigned bytes are needed,
  // since a plain char of 0x80 or above could be negative and would spoil the higher bits when
  // combined.
  const auto* c = reinterpret_cast<const uint8_t*>(ahead.data() + at);
  e.code =
      static_cast<int32_t>(static_cast<uint32_t>(c[0]) | static_cast<uint32_t>(c[1]) << 8 |
                           static_cast<uint32_t>(c[2]) << 16 | static_cast<uint32_t>(c[3]) << 24);
  // Codes are small numbers; four bytes of text read as one are not.
  if (e.code > 0xFFFF || e.code < -0xFFFF)
    e.problems.push_back("code " + std::to_string(e.code) +
                         " is larger than any the systems use: perhaps not an error entry");
  // The system's text runs to CR LF; it ends the entry even without a text.
  const std::string_view after = ahead.substr(at + 4);
  // The search starts behind the code bytes, so an LF value among them does not end the entry.
  const size_t end = after.substr(0, kMaxLine).find('\n');
  std::string_view text;
  // Counts all bytes of the entry from its name on, the line end included, for the single Consume
  // below.
  size_t used = at + 4;
  // Either the text is over the limit, and its first kMaxLine bytes are kept, or the input ended;
  // the size of `after` tells which.
  if (end == std::string_view::npos) {
    text = after.substr(0, kMaxLine);
    used += text.size();
    e.problems.push_back(after.size() > kMaxLine
                             ? "error entry's text longer than " + std::to_string(kMaxLine) +
                                   " bytes: cut"
                             : std::string("no line end: the input ends inside this entry"));
  } else {
    text = after.substr(0, end);
    used += end + 1;
    if (!text.empty() && text.back() == '\r')
      text.remove_suffix(1);
    else
      e.problems.push_back("ends with LF only (the library ends entries with CR LF)");
  }
  size_t invalid = 0;
  e.text = Cp1251ToUtf8(TrimRight(text), &invalid);
  e.has_text = !e.text.empty();
  if (invalid)
    e.problems.push_back(std::to_string(invalid) + " byte(s) 0x98, which CP1251 does not assign");
  // Kept for SkipRest, which needs the last byte taken when the LF comes first in what remains.
  const char last = ahead[used - 1];
  Consume(used);
  // Without this the tail of a text that is too long would be read as a line of its own. The
  // length it returns is not needed here.
  if (end == std::string_view::npos && after.size() > kMaxLine) SkipRest(0, last);
  return true;
}

// Drops the input through the next LF and returns the line's full length without its CR LF;
// `shown` bytes of it were consumed before. After kMaxLine bytes shown, a rest of "abc", CR, LF
// gives kMaxLine + 4 - 1.
size_t EntryReader::SkipRest(size_t shown, char last) {
  size_t n = shown;
  for (;;) {
    // Works piece by piece, so even a huge line without an LF never has to be in memory whole. The
    // view is fetched anew after each Fill.
    Fill(kMaxLine);
    const std::string_view a = Ahead();
    // The input ended without an LF, so no line end is subtracted.
    if (a.empty()) return n;
    const size_t nl = a.find('\n');
    if (nl != std::string_view::npos) {
      // The CR of its line end is no part of it.
      const char before = nl > 0 ? a[nl - 1] : last;
      n += nl;
      Consume(nl + 1);
      return before == '\r' && n > 0 ? n - 1 : n;
    }
    // Remembered across pieces, because the CR may be the last byte of one piece and the LF the
    // first of the next.
    last = a.back();
    n += a.size();
    Consume(a.size());
  }
}

// True means the line has been dealt with, even when its number is bad; only a different opening
// gives false and lets the forms be tried.
bool EntryReader::ReadLeftOut(Entry& e, std::string_view line) {
  if (!StartsWith(line, kLeftOutOpening)) return false;
  // "Пропущено повторов <name>: <n> "; a name may hold ": " itself.
  const std::string_view body = TrimRight(line.substr(kLeftOutOpening.size()));
  // The last ": " is the one before the number: "Пропущено повторов bind: 12" gives the name
  // "bind" and the count 12.
  const size_t colon = body.rfind(": ");
  // Set ahead of the checks, so each early return leaves the entry malformed; only a full parse
  // changes it.
  e.kind = Kind::kBroken;
  if (colon == std::string_view::npos) {
    e.problems.push_back("left-out count without its number");
    return true;
  }
  std::string digits(TrimRight(body.substr(colon + 2)));
  // ReadNumber wants a blank after the digits, and trimming took it away. `d` looks into this
  // string, so the blank must be added before the view is made.
  digits += ' ';
  std::string_view d = digits;
  int64_t n = 0;
  // Something must not follow the number either: "12 x" reads 12, leaves "x " and is refused.
  if (!ReadNumber(d, false, n) || !d.empty()) {
    e.problems.push_back("left-out count without its number");
    return true;
  }
  e.kind = Kind::kLeftOut;
  e.name = std::string(body.substr(0, colon));
  // ReadNumber has kept the unsigned value within 32 bits, so nothing is lost.
  e.left_out = static_cast<uint32_t>(n);
  return true;
}

void EntryReader::ReadLine(Entry& e) {
  std::string_view ahead = Ahead();
  // Two bytes more than the limit, so a line of exactly kMaxLine bytes still finds its CR LF.
  const size_t nl = ahead.substr(0, kMaxLine + 2).find('\n');
  std::string_view line;
  bool cut = false;  // longer than kMaxLine: the rest is not shown
  if (nl != std::string_view::npos) {
    line = ahead.substr(0, nl);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    else
      e.problems.push_back("ends with LF only (the library ends lines with CR LF)");
  } else if (ahead.size() <= kMaxLine) {
    // Next has filled more than kMaxLine bytes unless the input ended, so a rest this short is the
    // last line.
    line = ahead;
    e.problems.push_back("no line end: the input ends inside this line (cut short?)");
  } else {
    line = ahead.substr(0, kMaxLine);
  }
  size_t invalid = 0, controls = 0;
  // Counted in the raw bytes, since decoding replaces each with printable \xNN characters.
  for (char ch : line) controls += IsControl(static_cast<uint8_t>(ch)) ? 1 : 0;
  std::string text = Cp1251ToUtf8(line, &invalid);
  e.text = std::string(TrimRight(text));
  if (nl != std::string_view::npos) {
    Consume(nl + 1);
  } else if (ahead.size() <= kMaxLine) {
    Consume(ahead.size());
  } else {
    // Taken before SkipRest, whose Fill may move the buffer and leave `line` pointing at old
    // bytes.
    const char last = line.back();
    Consume(kMaxLine);
    const size_t length = SkipRest(kMaxLine, last);
    cut = true;
    e.problems.push_back("line of " + std::to_string(length) +
                         " bytes, longer than any the library writes: shown cut to " +
                         std::to_string(kMaxLine));
  }
  if (invalid)
    e.problems.push_back(std::to_string(invalid) + " byte(s) 0x98, which CP1251 does not assign");
  // Binary data is not tried against the forms, so the side cannot be learned from it.
  if (controls) {
    e.kind = Kind::kBroken;
    e.problems.push_back(std::to_string(controls) +
                         " control byte(s) (shown as \\xNN): binary data, not a log line");
    return;
  }
  // The view passed is the entry's own text, so ReadLeftOut must not change e.text while it
  // parses.
  if (ReadLeftOut(e, e.text)) return;
  std::string fields;
  // Gets the untrimmed text, because the last number needs its blank: "ПЗ 65537 1000" without one
  // would fail in ReadNumber.
  if (const Form* f = MatchForm(text, side_, fields)) {
    e.form = f;
    // A cut line keeps its form and fields for the explanation, but counts as malformed in the
    // summary.
    e.kind = cut ? Kind::kBroken : f->kind;
    e.fields = fields;
    // Takes effect from the next entry, as this one's fields are already worded. A side the caller
    // gave, or one learned before, is never replaced; a form either side writes leaves it unknown.
    if (side_ == Side::kUnknown) side_ = f->side;
    return;
  }
  e.kind = cut ? Kind::kBroken : Kind::kUnknown;
  // A cut line has its own problem already. Without a cut no Fill has run since `line` was taken,
  // so the view is still good here.
  if (!cut)
    e.problems.push_back(line.empty() ? "empty line: the library writes none"
                                      : "not a line this library writes");
}

// Copies the input into a stream, so the entries do not depend on `bytes` afterwards. With an
// unknown side, entries before the first one-sided line keep the wording for an unknown side.
std::vector<Entry> DecodeAll(std::string_view bytes, Side side) {
  std::istringstream in{std::string(bytes)};
  EntryReader r(in, side);
  std::vector<Entry> out;
  Entry e;
  while (r.Next(e)) out.push_back(e);
  return out;
}

// ---- Output --------------------------------------------------------------------

std::string FormatEntry(const Entry& e, bool explain) {
  std::string out = std::to_string(e.line);
  // Right-aligns the line number in six columns, so 42 gets four blanks. The test keeps the
  // unsigned subtraction from wrapping when the number has more than six digits.
  out.insert(0, out.size() < 6 ? 6 - out.size() : 0, ' ');
  out += "  ";
  if (e.kind == Kind::kError) {
    out += e.name + ": error " + std::to_string(e.code) + " " + ErrorName(e.code, e.text);
    out += e.has_text ? ": " + e.text : " (no system text)";
  } else {
    out += e.text;
    if (e.kind == Kind::kLeftOut) out += " | " + std::to_string(e.left_out) + " left out";
    if (!e.fields.empty()) out += " | " + e.fields;
  }
  out += '\n';
  if (explain) {
    const std::string m = Meaning(e);
    const std::string a = Abbreviations(e);
    if (!m.empty() || !a.empty()) {
      // The question mark stands where a line has no known meaning but some of its words are known
      // abbreviations.
      out += "        = " + (m.empty() ? std::string("?") : m);
      if (!a.empty()) out += " [" + a + "]";
      out += '\n';
    }
  }
  // Problems are printed whether or not explanations were asked for.
  for (const std::string& p : e.problems) out += "        !! " + p + '\n';
  return out;
}

// Each entry goes into the total and the count by kind, and most kinds into one further map.
// Unknown and malformed entries stop at the count by kind, even a cut line whose form is known.
void Summary::Add(const Entry& e) {
  ++total;
  ++by_kind[e.kind];
  switch (e.kind) {
    case Kind::kError:
      ++errors[SummaryKey(e)];
      break;
    case Kind::kLeftOut: {
      LeftOut& l = left_out[e.name];
      ++l.lines;
      // Adds up the numbers written in the lines, apart from the count of lines: two lines for one
      // name with 12 and 5 give 2 lines and 17 entries.
      l.entries += e.left_out;
      break;
    }
    case Kind::kEvent:
    case Kind::kList:
    case Kind::kPacket:
      ++events[SummaryKey(e)];
      break;
    case Kind::kFailure:
      ++failures[SummaryKey(e)];
      break;
    default:
      break;
  }
}

namespace {

// The way back from SummaryKey to a form, so it must trim the opening in the same way. A key of
// the errors map, such as "bind: 10048 WSAEADDRINUSE", finds none and is printed without a
// meaning.
const Form* FormByOpening(std::string_view opening) {
  for (const Form& f : kForms)
    if (TrimRight(f.opening) == opening) return &f;
  return nullptr;
}

// Writes nothing at all for an empty map, not even the title.
void AppendCounts(std::string& out, const char* title, const std::map<std::string, size_t>& m,
                  bool explain) {
  if (m.empty()) return;
  out += title;
  out += ":\n";
  std::vector<std::pair<std::string, size_t>> v(m.begin(), m.end());
  // The highest counts come first. The sort is stable and the map gives its keys in order, so
  // equal counts stay sorted by key and the output is the same on every run.
  std::stable_sort(v.begin(), v.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [key, n] : v) {
    std::string count = std::to_string(n);
    // Aligns counts to eight columns, with the same guard against unsigned wrap as in FormatEntry.
    out += std::string(count.size() < 8 ? 8 - count.size() : 0, ' ') + count + "  " + key;
    const Form* f = explain ? FormByOpening(key) : nullptr;
    if (f) out += " (" + std::string(f->meaning) + ")";
    out += '\n';
  }
}

}  // namespace

std::string FormatSummary(const Summary& s, bool explain) {
  std::string out = "entries: " + std::to_string(s.total) + "\n";
  for (const auto& [kind, n] : s.by_kind)
    out += "  " + std::string(KindName(kind)) + ": " + std::to_string(n) + "\n";
  AppendCounts(out, "errors by call and code", s.errors, explain);
  if (!s.left_out.empty()) {
    out += "left out by the log's limit:\n";
    for (const auto& [name, l] : s.left_out)
      out += "  " + name + ": " + std::to_string(l.entries) + " entries in " +
             std::to_string(l.lines) + " count line(s)\n";
  }
  AppendCounts(out, "failure lines", s.failures, explain);
  AppendCounts(out, "events", s.events, explain);
  return out;
}

// UTF-8 pieces of the tables: openings, closings that are not empty, call names and the left-out
// opening. The views point at string literals and stay valid for the whole run; a closing shared
// by several forms appears once for each.
std::vector<std::string_view> KnownTexts() {
  std::vector<std::string_view> v;
  for (const Form& f : kForms) {
    v.push_back(f.opening);
    if (!f.closing.empty()) v.push_back(f.closing);
  }
  for (const ErrorCall& c : kErrorCalls) v.push_back(c.name);
  v.push_back(kLeftOutOpening);
  return v;
}

std::vector<std::string_view> KnownAbbreviations() {
  std::vector<std::string_view> v;
  for (const Abbreviation& a : kAbbreviations) v.push_back(a.abbr);
  return v;
}

}  // namespace blockwire::logtool
