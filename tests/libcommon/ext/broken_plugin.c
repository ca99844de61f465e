/* A crypto plug-in that loads but never creates a context, and lacks every other entry point. */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT void* createCryptoContextByParams(const void* params, int32_t* error) {
    (void)params;
    *error = EIO;
    return NULL;
}
EXPORT void* createCryptoContext(int32_t* error) {
    *error = EIO;
    return NULL;
}
EXPORT void* createCryptoContextBySignSeq(const void* params, int32_t* error) {
    (void)params;
    *error = ENOTSUP;
    return NULL;
}
EXPORT void destroyCryptoContext(void* context) { (void)context; }
EXPORT void destroyMemory(void* context, void* block, uint32_t size) {
    (void)context;
    (void)block;
    (void)size;
}
EXPORT uint8_t* createKkp(void* context, const char* password, uint32_t* size, int32_t* error) {
    (void)context;
    (void)password;
    *size = 0;
    *error = ENOTSUP;
    return NULL;
}
EXPORT void Hmac_getData_KeySizes(void* context, uint32_t* minSize, uint32_t* maxSize, int32_t* error) {
    (void)context;
    *minSize = 0;
    *maxSize = 0;
    *error = ENOTSUP;
}
