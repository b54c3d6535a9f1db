// The Ethernet interface's set-up through the IP stack's requests: attach, DHCP, address, netmask,
// default gateway, read-back and the link going up or down. All run in the calling process and
// block while they wait for the stack's answers.
//
// A refusal by the stack is logged with its code and reported to the caller; nothing halts.
#pragma once

#include <cstdint>

// Codes of the stack's refusals, as they appear in the log and in the callers' error records.
enum : uint32_t {
  INET_ERR_ATTACH = 0x2301F8,
  INET_ERR_CONFIG = 0x230212,
  INET_ERR_ROUTE_ADD = 0x230360,
  INET_ERR_ROUTE_TABLE = 0x2302C7,
  INET_ERR_IF_LIST = 0x2300EA,
  INET_ERR_DHCP = 0x230300,
  INET_ERR_NO_STACK = 0x230301,
};

// 1 when the interface is attached and configured, else 0.
int attachEth(unsigned long address, unsigned long netmask, char const* ifName, char const* device,
              unsigned long unit, bool autoConfig);
// 1 when the DHCP client took the request, else 0.
int configureDHCP(char const* ifName, unsigned long requested, char const* hostName);
int ChangeIPAddress(char const* ifName, unsigned long address);
int ChangeSubnetmask(char const* ifName, unsigned long netmask);
// 1 when the default route goes through the gateway, else 0.
int ChangeDefaultGateway(char const* ifName, unsigned long gateway);
int ChangeMTUSize(char const* ifName, unsigned long mtu);
int GetLANIPAddress(char* ifName, unsigned long* address, unsigned long* netmask, unsigned long* gateway);
void HandleEthernetInterfaceUp(char const* ifName, unsigned long gateway);
void HandleEthernetInterfaceDown(char const* ifName);
