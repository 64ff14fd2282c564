// Encryption: the process cipher (AES-128-CBC unless the configuration names
// another CBC cipher), key/IV pairs, the encrypted block that carries
// messages on the wire and pieces of encrypted files (file and tree
// encryption are qv_crypt_file's). Used by the framing, the
// synchronisation, the configuration reader and the key file.
//
// Encrypted block (BE = big-endian):
//   0  u32 BE  ciphertext length c
//   4  u32 BE  pad flag: 1 when the plain length is not a whole number of
//              cipher blocks (PKCS#7 padding on), else 0 (no padding)
//   8  16      IV bytes
//   24 c       ciphertext
// Key and IV bytes come from the first 16 hex digits of their texts (8
// bytes, zero-filled to the cipher's lengths): stored files and peers
// depend on exactly this derivation. Key and IV material is never logged.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#define QV_CRYPT 1
#define QV_DECRYPT 0

#define QV_CRYPT_HEADER_SIZE 24
#define QV_CRYPT_IV_SIZE 16
#define QV_CRYPT_KEY_SIZE 32
#define QV_CRYPT_MAX_TEXT 16

struct qv_key_iv {
    char* iv;
    char* key;
};

// Copies the texts; without an IV text the IV is the MD5 hex of 16 random
// bytes. The key text is required.
qv_key_iv* qv_crypt_keyiv_new(const char* key, const char* iv);
// Key = MD5 hex of the secret; IV = MD5 hex of the IV text, or of 16 random
// bytes without one.
qv_key_iv* qv_crypt_keyiv_from_secret(const char* secret, const char* iv);
void qv_crypt_keyiv_free(qv_key_iv* pair);

// -1 for a text longer than 16 characters (the message names the length,
// never the text).
int qv_crypt_check_key_len(const char* text);
int qv_crypt_check_iv_len(const char* text);

// The process cipher, chosen at first use (AES-128-CBC) unless set by name.
const EVP_CIPHER* qv_crypt_cipher(void);
// The process cipher's block size, 32 while none has been chosen.
int qv_crypt_block_size(void);
// Makes the named cipher the process cipher. Only CBC ciphers with a 16-byte
// block and IV are accepted: any other mode would not fit the block format
// or would leave the data unprotected. 0 or -1.
int qv_crypt_set_cipher(const char* name);
const char* qv_crypt_cipher_name(void);
// Checks a cipher name without changing the process cipher. 0 or -1.
int qv_crypt_check_cipher(const char* name);

// plain length + cipher block size + 24.
int qv_crypt_block_alloc_size(int plain_len);

// Encrypts `len` plain bytes into one block. *block null: allocated here
// (free()); otherwise it must hold qv_crypt_block_alloc_size(len) bytes.
// Without an IV text a fresh random IV is used. 0 or -1.
int qv_crypt_encrypt_block(const unsigned char* plain, int len, unsigned char** block, int* block_len, const char* key,
                           const char* iv);
// Encrypts `n` messages, each into its own block with a fresh random IV,
// exactly as qv_crypt_encrypt_block(plain[i], len[i], &block[i],
// &block_len[i], key, nullptr) would one by one; block[i] must hold
// qv_crypt_block_alloc_size(len[i]) bytes. With AES-128 on a processor
// with AES instructions the messages are encrypted side by side, at a
// fraction of the cost of one after the other. 0 or -1.
int qv_crypt_encrypt_blocks(int n, const unsigned char* const* plain, const int* len, unsigned char* const* block,
                            int* block_len, const char* key);
// Decrypts one block of `block_size` bytes. *plain null: allocated here
// (block_size + 2 zeroed bytes); otherwise it must hold block_size bytes.
// A truncated, oversized or otherwise malformed block is refused. 0 or -1.
int qv_crypt_decrypt_block(const unsigned char* block, int block_size, unsigned char** plain, int* plain_len,
                           const char* key);
// The plain lengths a block of `block_size` bytes can hold, read from its
// header alone (no key needed): exactly *lo when it is not padded, else
// anything from *lo to *hi. -1 for a block the decryption would refuse,
// or one longer than its header and ciphertext.
int qv_crypt_block_plain_range(const unsigned char* block, int block_size, uint32_t* lo, uint32_t* hi);

// Converts at most `digits` hex digits of `text` (all when <= 0) into `out`
// (zeroed first), two digits a byte, high nibble first. 1 or -1.
int pac2hex(const char* text, int digits, unsigned char* out, int out_size);

void qv_crypt_log_ssl_error(const char* caller);
