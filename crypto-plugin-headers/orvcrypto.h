/* C interface of the crypto plug-in liborvcrypto.so.
 *
 * The server resolves every entry point by name with dlsym; these declarations give the exact
 * argument order and types. Conventions:
 *  - calls take a context or an instance first and a 32-bit error out-parameter last
 *    (0 = success, otherwise a positive errno value); the KcF_ calls return the error instead;
 *  - blocks returned by the plug-in are released with destroyMemory(context, block, size),
 *    which wipes them first;
 *  - passwords are NUL-terminated texts.
 * Entry points kept for interface completeness but not implemented report ENOTSUP. */
#ifndef ORVCRYPTO_H
#define ORVCRYPTO_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles. */
typedef struct orv_context orv_context;
typedef struct orv_hash orv_hash;
typedef struct orv_random orv_random;
typedef struct orv_symmetric orv_symmetric;
typedef struct orv_diffhell orv_diffhell;
typedef struct orv_container orv_container;
typedef struct orv_asymmetric orv_asymmetric;

/* Enumerations, all passed as int32_t. */
enum { ORV_TYPEOFPARAMS_SEQ = 0, ORV_TYPEOFPARAMS_SIGNSEQ = 1, ORV_TYPEOFPARAMS_CONT = 2 };
enum { ORV_HASH_GOST = 0 };
enum { ORV_HASH_256_BIT = 0, ORV_HASH_512_BIT = 1 };
enum { ORV_SYMM_GOST_34_12 = 0 };
enum { ORV_SYMM_ECB = 0, ORV_SYMM_CBC = 1, ORV_SYMM_OMAC = 2, ORV_SYMM_CFB = 3 };
enum { ORV_RANDOM_GOSTP1323565_1006_2017 = 0 };
enum { ORV_DH_VANTORA = 0 };
enum { ORV_ASYMM_VKO_GOSTR3410 = 0 };
enum { ORV_KC_KKP = 0 };
enum { ORV_KC_KEY_PUBLIC_DATA = 0, ORV_KC_GUID = 1, ORV_KC_EXP_TIME_PERIOD = 2, ORV_KC_MAX = 3 };

/* Argument block of createCryptoContextByParams. */
typedef struct SeqParams {
    int32_t typeOfParams;   /* ORV_TYPEOFPARAMS_*; only SEQ is supported */
    bool needRandomBlock;   /* accepted, no effect */
    const uint8_t* seq;     /* seed: personalisation only, never the sole entropy */
    uint32_t lenOfSeq;
} SeqParams;

/* Filled by sym_getData. */
typedef struct SymmAlgData {
    uint32_t keySize;
    uint32_t blockSize;
    uint32_t ivSize;
} SymmAlgData;

/* ---- Context and memory ---- */
orv_context* createCryptoContextByParams(const SeqParams* params, int32_t* error);
orv_context* createCryptoContext(int32_t* error);
orv_context* createCryptoContextBySignSeq(const SeqParams* params, int32_t* error); /* ENOTSUP */
void destroyCryptoContext(orv_context* context);
void destroyMemory(orv_context* context, void* block, uint32_t size);
uint8_t* createKkp(orv_context* context, const char* password, uint32_t* size, int32_t* error); /* ENOTSUP */
void Hmac_getData_KeySizes(orv_context* context, uint32_t* minSize, uint32_t* maxSize, int32_t* error); /* ENOTSUP */

/* ---- Hash: GOST R 34.11-2012 ---- */
orv_hash* createHashInst(orv_context* context, int32_t algDef, int32_t len, int32_t* error);
void deleteHashInst(orv_context* context, orv_hash* instance);
/* out receives 64 bytes (ORV_HASH_512_BIT) or 32 bytes (ORV_HASH_256_BIT). Safe on many threads
 * at once, also on one instance. */
void compHash(orv_hash* instance, const uint8_t* data, uint32_t size, uint8_t* out, int32_t* error);
void compHash_port(orv_hash* instance, const uint8_t* data, uint32_t size, uint8_t* out, uint32_t outSize, int32_t* error); /* ENOTSUP */
/* Streaming: updateHash any number of times, then finalResult (which resets the instance). */
void updateHash(orv_hash* instance, const uint8_t* data, uint32_t size, int32_t* error);
void finalResult(orv_hash* instance, uint8_t* out, int32_t* error);

/* ---- Random ---- */
orv_random* createRandInstance(orv_context* context, int32_t algDef, int32_t* error);
void genRandSeq(orv_context* context, orv_random* instance, uint8_t* out, uint32_t size, int32_t* error);
void deleteRandInstance(orv_context* context, orv_random* instance);

/* ---- Symmetric: GOST R 34.12-2015 128-bit block cipher, ECB or CBC ---- */
orv_symmetric* sym_createSymAlgInstance(orv_context* context, int32_t algDef, int32_t algMode, int32_t* error);
/* CBC instance keyed from a password and a salt (at least 8 bytes). */
orv_symmetric* sym_createSymAlgInstance_pass(orv_context* context, const char* password, uint32_t length, const uint8_t* salt, uint32_t saltSize, int32_t* error);
void sym_getData(orv_symmetric* instance, SymmAlgData* data, int32_t* error);
void sym_setKey(orv_symmetric* instance, const uint8_t* key, uint32_t size, int32_t* error);
uint8_t* sym_getKey(orv_symmetric* instance, uint32_t* size, int32_t* error); /* ENOTSUP: raw keys never leave */
/* Key blobs protected by a password: export wraps the instance's key, import loads one. */
uint8_t* sym_exportKeyByPass(orv_symmetric* instance, const char* password, uint32_t* size, int32_t* error);
void sym_importKeyByPass(orv_symmetric* instance, const char* password, const uint8_t* block, uint32_t size, int32_t* error);
/* Whole blocks (a multiple of 16 bytes); out may equal in. */
void sym_encrypt(orv_symmetric* instance, const uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t outSize, const uint8_t* iv, uint32_t ivSize, int32_t* error);
void sym_decrypt(orv_symmetric* instance, const uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t outSize, const uint8_t* iv, uint32_t ivSize, int32_t* error);
void sym_deleteInst(orv_context* context, orv_symmetric* instance);
uint8_t* sym_exportKeyByAssymetricEncrypter(orv_symmetric* instance, orv_asymmetric* encrypter, uint32_t* size, int32_t* error); /* ENOTSUP */
void sym_importKeyByAssymetricEncrypter(orv_symmetric* instance, orv_asymmetric* encrypter, const uint8_t* block, uint32_t size, int32_t* error); /* ENOTSUP */
uint8_t* sym_exportKeyBySymAlg(orv_symmetric* instance, orv_symmetric* wrapper, uint32_t* size, int32_t* error); /* ENOTSUP */
void sym_importKeyBySymAlg(orv_symmetric* instance, orv_symmetric* wrapper, const uint8_t* block, uint32_t size, int32_t* error); /* ENOTSUP */

/* ---- Key exchange "Vantora" ---- */
/* A new instance holds a new static key pair. */
orv_diffhell* DiffieHellman_createDiffHellInst(orv_context* context, int32_t algDef, int32_t* error);
void DiffieHellman_deleteDiffHellInst(orv_context* context, orv_diffhell* instance);
void DiffieHellman_importByPass(orv_diffhell* instance, const uint8_t* container, uint32_t size, const char* password, int32_t* error);
uint8_t* DiffieHellman_exportByPass(orv_diffhell* instance, const char* password, uint32_t* size, int32_t* error);
/* The key parameter of the instance's static key (what a peer loads with setAdditionalPrivateParams). */
uint8_t* DiffieHellman_getAdditionalPrivateParams(orv_diffhell* instance, uint32_t* size, int32_t* error);
/* The peer's key parameter: required of the responder, optional for the initiator. */
void DiffieHellman_setAdditionalPrivateParams(orv_diffhell* instance, const uint8_t* block, uint32_t size, int32_t* error);
uint8_t* DiffieHellman_exportPublicData(orv_diffhell* instance, uint32_t* size, int32_t* error);
void DiffieHellman_importPublicData(orv_diffhell* instance, const uint8_t* data, uint32_t size, int32_t* error); /* ENOTSUP */
/* One exchange step: the initiator starts with the single byte 0x00. Returns the message to send
 * (NULL with *outSize 0 when there is none) and sets *complete once the exchange is done. */
uint8_t* DiffieHellman_deriveKeyMaterial(orv_diffhell* instance, const uint8_t* in, uint32_t inSize, uint32_t* outSize, int32_t* error, bool* complete);
/* The agreed session key as a blob for sym_importKeyByPass; only after completion. */
uint8_t* DiffieHellman_exportDerivedKeyMaterialByPass(orv_diffhell* instance, const char* password, uint32_t* size, int32_t* error);

/* ---- Key containers ---- */
int32_t KcF_FromBytes(orv_context* context, int32_t conType, const uint8_t* bytes, uint32_t size, orv_container** container);
/* dataType ORV_KC_KEY_PUBLIC_DATA gives the public key block; others ENOTSUP. */
int32_t KcF_GetPublicParam(orv_container* container, int32_t conType, int32_t dataType, uint8_t** block, uint32_t* size);
int32_t KcF_DeleteContainer(orv_container* container, int32_t conType);

/* ---- Asymmetric: VKO GOST R 34.10-2012 encryption of short secrets ---- */
/* A new instance holds a new key pair. */
orv_asymmetric* createAsymmetricContext(orv_context* context, int32_t algDef, int32_t* error);
void destroyAsymmetricContext(orv_context* context, orv_asymmetric* instance);
uint8_t* asymm_exportKeyByPass(orv_asymmetric* instance, const char* password, uint32_t* size, int32_t* error);
/* Loads the private key of a container (either kind). */
void asymm_importKeyByPass(orv_asymmetric* instance, const uint8_t* container, uint32_t size, const char* password, int32_t* error);
/* flag true: the key pair's own public data; false: sender data to go with a ciphertext. */
uint8_t* exportPublicData(orv_asymmetric* instance, bool flag, uint32_t* size, int32_t* error);
/* The peer: the recipient before encrypt, the sender before decrypt. */
void importPublicData(orv_asymmetric* instance, const uint8_t* data, uint32_t size, int32_t* error);
#ifndef ORVCRYPTO_NO_ENCRYPT_PROTOTYPES
/* (glibc's <unistd.h> may declare an unrelated encrypt(); define ORVCRYPTO_NO_ENCRYPT_PROTOTYPES
 * where both are included, and use the pointer types below.) */
uint8_t* encrypt(orv_asymmetric* instance, const uint8_t* data, uint32_t size, uint32_t* outSize, int32_t* error);
uint8_t* decrypt(orv_asymmetric* instance, const uint8_t* data, uint32_t size, uint32_t* outSize, int32_t* error);
#endif
typedef uint8_t* (*orv_encrypt_fn)(orv_asymmetric* instance, const uint8_t* data, uint32_t size, uint32_t* outSize, int32_t* error);
typedef uint8_t* (*orv_decrypt_fn)(orv_asymmetric* instance, const uint8_t* data, uint32_t size, uint32_t* outSize, int32_t* error);

#ifdef __cplusplus
}
#endif

#endif /* ORVCRYPTO_H */
