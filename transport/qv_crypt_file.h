// File and tree encryption with the process cipher (qv_crypt): a file is
// cut into pieces of the configured payload size, each piece one encrypted
// block in the output. Used by the file encryption tool.
#pragma once

#include "transport/qv_crypt.h"

// Encrypts (QV_CRYPT) or decrypts (QV_DECRYPT) one file through a temporary
// file beside the output; the output is replaced only on success.
int qv_crypt_file(int op, const char* in, const char* out, const char* key, const char* iv);
int qv_crypt_encrypt_file(const char* in, const char* out, const char* key, const char* iv);
int qv_crypt_decrypt_file(const char* in, const char* out, const char* key, const char* iv);
// Every file under `indir`, mapped into `outdir` (':' becomes '_'), with an
// optional prefix cut from the mapped path.
int qv_crypt_dir(int op, const char* strip, const char* indir, const char* outdir, const char* key, const char* iv);
