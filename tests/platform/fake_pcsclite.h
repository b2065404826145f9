// The script of the stand-in for pcsc-lite (fake_pcsclite.cpp): what every call answers,
// what the binding passed, what the calls hand back. Fields have pcsc-lite's LP64 types
// (DWORD and LONG are long), so that tests need none of its headers.
#pragma once

struct FakePcscLite {
  long result = 0;  // every call's answer
  int calls = 0;

  // Passed by the binding in the last call that takes them.
  unsigned long protocols = 0;  // connect and reconnect: the preferred protocols
  unsigned long length = 0;     // listReaders and getAttrib: the buffer length
  unsigned long sendProtocol = 0, sendHeaderLength = 0;  // transmit's send header
  long listedWith = -1;                                  // listReaders: the context
  int established = 0, released = 0;                     // contexts made and let go
  const void* freed = nullptr;                           // freeMemory: the block
  long freedWith = -1;                                   // freeMemory: the context

  // Handed back on success.
  unsigned long activeProtocol = 0;  // connect, reconnect, status
  unsigned long cardState = 0;       // status; also each reader's event state
  unsigned long receiveProtocol = 0, receiveHeaderLength = 0;  // transmit
  unsigned long atrLength = 0;                                 // each reader of getStatusChange
  unsigned char atr[33] = {};
};

// The stand-in's one script (looked up by name: the module is loaded, not linked).
extern "C" FakePcscLite* vexFakePcscLite();
