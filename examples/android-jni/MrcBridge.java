// Java side of the JNI example (see mrc_jni.c): an app starts the remote-control server with the
// built-in simulated player and shows the pairing code. Not built in this repository.
package org.example.mrc;

public final class MrcBridge {
    static {
        System.loadLibrary("mrc");     // libmrc.so, packaged under lib/<ABI>/ of the APK
        System.loadLibrary("mrc_jni"); // the glue in mrc_jni.c
    }

    /** Starts a server on port (0: any free one); returns the bound port, or -1 with lastError(). */
    public static native int start(int port, boolean requireAuth);
    /** A fresh six-digit pairing code to show the user, or null. */
    public static native String pairingCode();
    public static native String lastError();
    public static native void stop();

    private MrcBridge() {}
}
