// The RDP client's static virtual channel interface, as the adapter uses it: Microsoft's
// published entry-points table, channel definition, options, events and results, and the
// extended form (VirtualChannelEntryEx) that FreeRDP offers beside it. The
// widths are the interface's own (UINT, DWORD and ULONG are 32 bits on every target,
// pointers are pointer-sized, fields naturally aligned), so the records match the client
// on 32-bit and 64-bit Windows and FreeRDP's on Linux.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rdp {

inline constexpr uint32_t CHANNEL_OPTION_INITIALIZED = 0x80000000u;
inline constexpr uint32_t CHANNEL_OPTION_ENCRYPT_CS = 0x10000000u;

inline constexpr uint32_t CHANNEL_EVENT_INITIALIZED = 0;
inline constexpr uint32_t CHANNEL_EVENT_CONNECTED = 1;
inline constexpr uint32_t CHANNEL_EVENT_V1_CONNECTED = 2;
inline constexpr uint32_t CHANNEL_EVENT_DISCONNECTED = 3;
inline constexpr uint32_t CHANNEL_EVENT_TERMINATED = 4;
inline constexpr uint32_t CHANNEL_EVENT_DATA_RECEIVED = 10;
inline constexpr uint32_t CHANNEL_EVENT_WRITE_COMPLETE = 11;
inline constexpr uint32_t CHANNEL_EVENT_WRITE_CANCELLED = 12;

inline constexpr uint32_t CHANNEL_FLAG_FIRST = 0x01;
inline constexpr uint32_t CHANNEL_FLAG_LAST = 0x02;
inline constexpr uint32_t CHANNEL_FLAG_ONLY = CHANNEL_FLAG_FIRST | CHANNEL_FLAG_LAST;

inline constexpr uint32_t CHANNEL_RC_OK = 0;
inline constexpr uint32_t CHANNEL_RC_NOT_INITIALIZED = 2;
inline constexpr uint32_t CHANNEL_RC_NOT_CONNECTED = 4;
inline constexpr uint32_t CHANNEL_RC_NOT_OPEN = 10;
inline constexpr uint32_t CHANNEL_RC_ALREADY_OPEN = 14;
inline constexpr uint32_t VIRTUAL_CHANNEL_VERSION_WIN2000 = 1;

// FreeRDP's tables carry this ("FRDP") right after the classic fields.
inline constexpr uint32_t kFreeRdpMagic = 0x46524450u;

struct ChannelDef {
  char name[8];
  uint32_t options;
};

using InitEventFn = void(VEX_RDP_CALL*)(void* initHandle, uint32_t event, void* data,
                                         uint32_t dataLength);
using OpenEventFn = void(VEX_RDP_CALL*)(uint32_t openHandle, uint32_t event, void* data,
                                         uint32_t dataLength, uint32_t totalLength,
                                         uint32_t dataFlags);
using VirtualChannelInitFn = uint32_t(VEX_RDP_CALL*)(void** initHandle, ChannelDef* channels,
                                                      int32_t channelCount,
                                                      uint32_t versionRequested,
                                                      InitEventFn initEvent);
using VirtualChannelOpenFn = uint32_t(VEX_RDP_CALL*)(void* initHandle, uint32_t* openHandle,
                                                      char* channelName, OpenEventFn openEvent);
using VirtualChannelCloseFn = uint32_t(VEX_RDP_CALL*)(uint32_t openHandle);
using VirtualChannelWriteFn = uint32_t(VEX_RDP_CALL*)(uint32_t openHandle, void* data,
                                                       uint32_t dataLength, void* userData);

struct EntryPoints {
  uint32_t cbSize;
  uint32_t protocolVersion;
  VirtualChannelInitFn pVirtualChannelInit;
  VirtualChannelOpenFn pVirtualChannelOpen;
  VirtualChannelCloseFn pVirtualChannelClose;
  VirtualChannelWriteFn pVirtualChannelWrite;
};

// The extended form: the client hands the init handle to the entry itself, the plugin
// passes a parameter of its own to the init call, and the client hands that parameter
// back first in every event. Open, close and write take the init handle besides the open
// handle. The table has the classic one's shape, with the extended functions in its
// places.
using InitEventExFn = void(VEX_RDP_CALL*)(void* userParam, void* initHandle, uint32_t event,
                                           void* data, uint32_t dataLength);
using OpenEventExFn = void(VEX_RDP_CALL*)(void* userParam, uint32_t openHandle, uint32_t event,
                                           void* data, uint32_t dataLength,
                                           uint32_t totalLength, uint32_t dataFlags);
using VirtualChannelInitExFn = uint32_t(VEX_RDP_CALL*)(void* userParam, void* clientContext,
                                                        void* initHandle, ChannelDef* channels,
                                                        int32_t channelCount,
                                                        uint32_t versionRequested,
                                                        InitEventExFn initEvent);
using VirtualChannelOpenExFn = uint32_t(VEX_RDP_CALL*)(void* initHandle, uint32_t* openHandle,
                                                        char* channelName,
                                                        OpenEventExFn openEvent);
using VirtualChannelCloseExFn = uint32_t(VEX_RDP_CALL*)(void* initHandle, uint32_t openHandle);
using VirtualChannelWriteExFn = uint32_t(VEX_RDP_CALL*)(void* initHandle, uint32_t openHandle,
                                                         void* data, uint32_t dataLength,
                                                         void* userData);

struct EntryPointsEx {
  uint32_t cbSize;
  uint32_t protocolVersion;
  VirtualChannelInitExFn pVirtualChannelInitEx;
  VirtualChannelOpenExFn pVirtualChannelOpenEx;
  VirtualChannelCloseExFn pVirtualChannelCloseEx;
  VirtualChannelWriteExFn pVirtualChannelWriteEx;
};

// FreeRDP's tables, classic and extended alike, start with the six fields and its magic
// number; what follows differs between versions, and the adapter reads none of it:
//
//   field            FreeRDP 2 (64-bit / 32-bit)   FreeRDP 3 (64-bit / 32-bit)
//   classic fields   0 / 0                         0 / 0
//   magic number     40 / 24                       40 / 24
//   extended data    48 / 28                       48 / 28
//   interface        56 / 32                       56 / 32
//   interface slot   64 / 36                       (none)
//   context          72 / 40                       64 / 36
//   size             80 / 44                       72 / 40
//
// So a table is FreeRDP's when it is long enough to hold the magic number (kFreeRdpMagicEnd:
// 44 bytes on 64-bit, 28 on 32-bit) and holds it.
inline constexpr uint32_t kFreeRdpMagicEnd = sizeof(EntryPoints) + sizeof(uint32_t);

struct FreeRdp2EntryPoints {
  EntryPoints classic;
  uint32_t magicNumber;
  void* extendedData;
  void* callbackInterface;
  void** callbackInterfaceSlot;
  void* context;
};

struct FreeRdp3EntryPoints {
  EntryPoints classic;
  uint32_t magicNumber;
  void* extendedData;
  void* callbackInterface;
  void* context;
};

static_assert(sizeof(ChannelDef) == 12);
static_assert(sizeof(EntryPointsEx) == sizeof(EntryPoints) &&
              offsetof(EntryPointsEx, pVirtualChannelWriteEx) ==
                  offsetof(EntryPoints, pVirtualChannelWrite));
static_assert(offsetof(FreeRdp2EntryPoints, magicNumber) == sizeof(EntryPoints));
static_assert(offsetof(FreeRdp3EntryPoints, magicNumber) == sizeof(EntryPoints));
static_assert(sizeof(void*) != 8 ||
              (sizeof(EntryPoints) == 40 && kFreeRdpMagicEnd == 44 &&
               sizeof(FreeRdp2EntryPoints) == 80 && offsetof(FreeRdp2EntryPoints, context) == 72 &&
               sizeof(FreeRdp3EntryPoints) == 72 && offsetof(FreeRdp3EntryPoints, context) == 64));
static_assert(sizeof(void*) != 4 ||
              (sizeof(EntryPoints) == 24 && offsetof(EntryPoints, pVirtualChannelWrite) == 20 &&
               kFreeRdpMagicEnd == 28 && sizeof(FreeRdp2EntryPoints) == 44 &&
               sizeof(FreeRdp3EntryPoints) == 40));

}  // namespace rdp
