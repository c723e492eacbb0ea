/*
 * JNI glue between org.example.mrc.MrcBridge (MrcBridge.java) and libmrc.so. One server per
 * process, kept in a static; the Java methods may be called from any thread (the library is
 * thread-safe, and start/stop are serialised here so that two starts never create two servers).
 * Not built in this repository: build it in the app with the NDK, linked against libmrc.so, e.g.
 *   add_library(mrc_jni SHARED mrc_jni.c)
 *   target_link_libraries(mrc_jni PRIVATE mrc::mrc)
 * An app with its own player fills an mrc_backend table instead of the simulated player.
 */
#include <jni.h>
#include <pthread.h>
#include <stdio.h>

#include "mrc.h"

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static mrc_server *g_server;
static char g_error[512]; /* why the last start failed */

JNIEXPORT jint JNICALL Java_org_example_mrc_MrcBridge_start(JNIEnv *env, jclass cls, jint port, jboolean require_auth) {
    (void)env;
    (void)cls;
    jint bound = -1;
    pthread_mutex_lock(&g_lock);
    if (!g_server) {
        mrc_config cfg;
        mrc_config_init(&cfg);
        cfg.port = port;
        cfg.require_auth = require_auth ? 1 : -1;
        mrc_server *s = mrc_create();
        if (s && mrc_set_config(s, &cfg) == MRC_OK && mrc_install_fake_backend(s) == MRC_OK && mrc_start(s) == MRC_OK) {
            g_server = s;
        } else {
            /* The reason lives on the object (or process-wide without one): keep a copy. */
            snprintf(g_error, sizeof g_error, "%s", mrc_last_error(s));
            mrc_destroy(s);
        }
    }
    if (g_server) bound = mrc_bound_port(g_server);
    pthread_mutex_unlock(&g_lock);
    return bound;
}

JNIEXPORT jstring JNICALL Java_org_example_mrc_MrcBridge_pairingCode(JNIEnv *env, jclass cls) {
    (void)cls;
    char code[16];
    int rc;
    pthread_mutex_lock(&g_lock);
    rc = g_server ? mrc_pair_begin(g_server, code, sizeof code, 300) : MRC_ERR_STATE;
    pthread_mutex_unlock(&g_lock);
    return rc == MRC_OK ? (*env)->NewStringUTF(env, code) : NULL;
}

JNIEXPORT jstring JNICALL Java_org_example_mrc_MrcBridge_lastError(JNIEnv *env, jclass cls) {
    (void)cls;
    jstring text;
    pthread_mutex_lock(&g_lock);
    text = (*env)->NewStringUTF(env, g_error);
    pthread_mutex_unlock(&g_lock);
    return text;
}

JNIEXPORT void JNICALL Java_org_example_mrc_MrcBridge_stop(JNIEnv *env, jclass cls) {
    (void)env;
    (void)cls;
    pthread_mutex_lock(&g_lock);
    mrc_destroy(g_server); /* stops first, joining every thread */
    g_server = NULL;
    pthread_mutex_unlock(&g_lock);
}
