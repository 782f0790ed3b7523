/*
 * Computes a SHA-256 digest in one call, without allocation or state kept between calls. Sha256
 * runs Compress over the whole 64-byte blocks in place, then over a padded copy of the remainder,
 * and writes the state out as bytes.
 */
#include "vmtest/launcher/Sha256.h"

namespace {

constexpr UINT32 RoundConstants[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2};

constexpr UINT32 InitialState[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                    0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Bits must be 1 to 31; with 0 the left shift would be by 32, which is undefined.
UINT32 Rotate(UINT32 Value, unsigned Bits) { return (Value >> Bits) | (Value << (32 - Bits)); }

void Compress(UINT32 State[8], const UINT8 Block[64]) {
  UINT32 W[64];
  for (unsigned I = 0; I < 16; I++) {
    // Words are big-endian whatever the processor: 61 62 63 80 becomes 0x61626380. The casts come
    // before the shifts so that a high byte does not overflow a signed int.
    W[I] = (UINT32)Block[4 * I] << 24 | (UINT32)Block[4 * I + 1] << 16 | (UINT32)Block[4 * I + 2] << 8 |
           (UINT32)Block[4 * I + 3];
  }
  for (unsigned I = 16; I < 64; I++) {
    UINT32 S0 = Rotate(W[I - 15], 7) ^ Rotate(W[I - 15], 18) ^ (W[I - 15] >> 3);
    UINT32 S1 = Rotate(W[I - 2], 17) ^ Rotate(W[I - 2], 19) ^ (W[I - 2] >> 10);
    W[I] = W[I - 16] + S0 + W[I - 7] + S1;
  }
  UINT32 A = State[0], B = State[1], C = State[2], D = State[3], E = State[4], F = State[5], G = State[6], H = State[7];
  for (unsigned I = 0; I < 64; I++) {
    UINT32 T1 = H + (Rotate(E, 6) ^ Rotate(E, 11) ^ Rotate(E, 25)) + ((E & F) ^ (~E & G)) + RoundConstants[I] + W[I];
    UINT32 T2 = (Rotate(A, 2) ^ Rotate(A, 13) ^ Rotate(A, 22)) + ((A & B) ^ (A & C) ^ (B & C));
    // The order matters: each variable takes its neighbour's old value before that neighbour is
    // overwritten, and E needs D from before the shift.
    H = G;
    G = F;
    F = E;
    E = D + T1;
    D = C;
    C = B;
    B = A;
    A = T1 + T2;
  }
  // The block's result is added to the earlier state, modulo 2^32, which chains the blocks
  // together.
  State[0] += A;
  State[1] += B;
  State[2] += C;
  State[3] += D;
  State[4] += E;
  State[5] += F;
  State[6] += G;
  State[7] += H;
}

}  // namespace

void Sha256(const VOID *Data, UINT64 Size, UINT8 Digest[Sha256DigestSize]) {
  UINT32 State[8];
  for (unsigned I = 0; I < 8; I++) State[I] = InitialState[I];
  const UINT8 *Bytes = (const UINT8 *)Data;
  UINT64 Whole = Size / 64;
  for (UINT64 Block = 0; Block < Whole; Block++) Compress(State, Bytes + Block * 64);

  // The tail, the 0x80 byte, zeros and the message length in bits: one or
  // two more blocks.
  UINT8 Tail[128];
  UINTN Rest = (UINTN)(Size % 64);
  for (UINTN I = 0; I < sizeof(Tail); I++) Tail[I] = 0;
  for (UINTN I = 0; I < Rest; I++) Tail[I] = Bytes[Whole * 64 + I];
  // Rest is at most 63, so the marker fits. A size that is a multiple of 64, zero included, still
  // gets a padding block starting with it.
  Tail[Rest] = 0x80;
  // The marker and the eight length bytes need nine bytes: a rest of 55 fits in one block, 56
  // takes two.
  UINTN TailSize = Rest + 1 + 8 <= 64 ? 64 : 128;
  UINT64 Bits = Size * 8;
  // Stores the length big-endian at the very end of the last block; a 3-byte message has 24 bits,
  // so its last byte is 0x18.
  for (unsigned I = 0; I < 8; I++) Tail[TailSize - 1 - I] = (UINT8)(Bits >> (8 * I));
  Compress(State, Tail);
  if (TailSize == 128) Compress(State, Tail + 64);

  for (unsigned I = 0; I < 8; I++) {
    Digest[4 * I] = (UINT8)(State[I] >> 24);
    Digest[4 * I + 1] = (UINT8)(State[I] >> 16);
    Digest[4 * I + 2] = (UINT8)(State[I] >> 8);
    Digest[4 * I + 3] = (UINT8)State[I];
  }
}
