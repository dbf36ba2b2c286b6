/* The Wintab PACKET structure, laid out as Wintab 1.4 defines it:
 * one field for each PK_ bit set in PACKETDATA, in the order of the bits.
 * The includer defines PACKETDATA first. Only absolute packets (packet mode
 * 0), which is what Qt's Windows platform plugin asks for, are described.
 * Kelvaro's own work, under the same terms as the rest of Kelvaro (MIT). */
#ifndef KELVARO_PKTDEF_H
#define KELVARO_PKTDEF_H

#include "wintab.h"

#ifndef PACKETDATA
#error "define PACKETDATA, the PK_ bits a packet carries, before including pktdef.h"
#endif

typedef struct tagPACKET {
#if PACKETDATA & PK_CONTEXT
    HCTX pkContext;
#endif
#if PACKETDATA & PK_STATUS
    UINT pkStatus;
#endif
#if PACKETDATA & PK_TIME
    DWORD pkTime;
#endif
#if PACKETDATA & PK_CHANGED
    WTPKT pkChanged;
#endif
#if PACKETDATA & PK_SERIAL_NUMBER
    UINT pkSerialNumber;
#endif
#if PACKETDATA & PK_CURSOR
    UINT pkCursor;
#endif
#if PACKETDATA & PK_BUTTONS
    DWORD pkButtons;
#endif
#if PACKETDATA & PK_X
    LONG pkX;
#endif
#if PACKETDATA & PK_Y
    LONG pkY;
#endif
#if PACKETDATA & PK_Z
    LONG pkZ;
#endif
#if PACKETDATA & PK_NORMAL_PRESSURE
    UINT pkNormalPressure;
#endif
#if PACKETDATA & PK_TANGENT_PRESSURE
    UINT pkTangentPressure;
#endif
#if PACKETDATA & PK_ORIENTATION
    ORIENTATION pkOrientation;
#endif
#if PACKETDATA & PK_ROTATION
    ROTATION pkRotation;
#endif
} PACKET, *PPACKET, *NPPACKET, *LPPACKET;

#endif
