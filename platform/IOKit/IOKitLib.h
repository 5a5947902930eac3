#pragma once

// The IOKit calls the driver handle makes, for a system without IOKit. Driver services
// are Unix-domain stream sockets under /run/zorv-driver/<driver class>/, served by a
// separate driver process; each connection to one is a user-client connection, and each
// method call is one request and one reply on it (see DriverWire.h). A driver that does
// not answer fails the open or the call once DriverWire::exchangeDeadline has passed;
// a connection whose call failed that way fails every later call at once.

#include <stddef.h>
#include <stdint.h>

typedef int kern_return_t;
typedef unsigned int mach_port_t;
typedef mach_port_t task_port_t;
typedef mach_port_t io_object_t;
typedef io_object_t io_service_t;
typedef io_object_t io_iterator_t;
typedef io_object_t io_connect_t;

// A matching dictionary holds only the driver class name here.
struct IOMatchingDictionary;
typedef struct IOMatchingDictionary* CFMutableDictionaryRef;
typedef const struct IOMatchingDictionary* CFDictionaryRef;

#define KERN_SUCCESS 0
#define MACH_PORT_NULL ((mach_port_t)0)
#define kIOReturnSuccess KERN_SUCCESS
#define kIOReturnError ((kern_return_t)0xe00002bc)
#define kIOReturnNoDevice ((kern_return_t)0xe00002c0)
#define kIOReturnBadArgument ((kern_return_t)0xe00002c2)
#define kIOReturnIPCError ((kern_return_t)0xe00002c8)
#define kIOReturnNotOpen ((kern_return_t)0xe00002cd)
#define kIOReturnOverrun ((kern_return_t)0xe00002e8)

#ifdef __cplusplus
extern "C" {
#endif

mach_port_t mach_task_self(void);

kern_return_t IOMasterPort(mach_port_t bootstrapPort, mach_port_t* masterPort);

// Null for a null name. The dictionary is consumed by IOServiceGetMatchingServices.
CFMutableDictionaryRef IOServiceMatching(const char* name);

// Consumes the dictionary. A class without a service folder gives an empty iterator.
kern_return_t IOServiceGetMatchingServices(mach_port_t masterPort, CFDictionaryRef matching,
                                           io_iterator_t* existing);

// The next service in name order, 0 when none is left.
io_object_t IOIteratorNext(io_iterator_t iterator);

kern_return_t IOObjectRelease(io_object_t object);

kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, uint32_t type,
                            io_connect_t* connect);
kern_return_t IOServiceClose(io_connect_t connect);

// *outputCnt and *outputStructCnt give the room the caller has and receive what the
// driver delivered. A reply that does not fit that room, or that is malformed or cut
// short, fails the call and leaves every output untouched, as does a driver failure.
kern_return_t IOConnectCallMethod(mach_port_t connection, uint32_t selector,
                                  const uint64_t* input, uint32_t inputCnt,
                                  const void* inputStruct, size_t inputStructCnt,
                                  uint64_t* output, uint32_t* outputCnt,
                                  void* outputStruct, size_t* outputStructCnt);
kern_return_t IOConnectCallScalarMethod(mach_port_t connection, uint32_t selector,
                                        const uint64_t* input, uint32_t inputCnt,
                                        uint64_t* output, uint32_t* outputCnt);
kern_return_t IOConnectCallStructMethod(mach_port_t connection, uint32_t selector,
                                        const void* inputStruct, size_t inputStructCnt,
                                        void* outputStruct, size_t* outputStructCnt);

#ifdef __cplusplus
}
#endif
