/*
 * Gives the optional bus operations a default that only reports kErrNotOffered and leaves output
 * parameters unwritten, so a derived bus overrides just the ones it supports.
 */
#include "DrvLowLevel/bus.h"

long CBus::ReadWrite(long, unsigned char*, unsigned char*, long) { return kErrNotOffered; }
long CBus::SetIntMask(unsigned long) { return kErrNotOffered; }
long CBus::GetIntMask(unsigned long*) { return kErrNotOffered; }
long CBus::GetIntStatus(unsigned long*) { return kErrNotOffered; }
long CBus::RegisterHandler(void (*)()) { return kErrNotOffered; }
long CBus::Reset() { return kErrNotOffered; }
long CBus::Init() { return kErrNotOffered; }
long CBus::Reset(long) { return kErrNotOffered; }
long CBus::SetBusClock(long) { return kErrNotOffered; }
