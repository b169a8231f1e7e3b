# Build step "Packaging ... (APK)": the game's libmain.so and data into a
# signed APK. Run with cmake -P from the package.cmake that the game build
# writes. Inputs: SDK, JDK, KEYSTORE, PASSWORD, PACKAGE, TITLE, VERSION,
# PLATFORM (android-NN), ABI, GAME_DIR, OUTPUT.
cmake_minimum_required(VERSION 3.22)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        list(GET ARGN 0 program)
        message(FATAL_ERROR "${program} failed (${result}).")
    endif()
endfunction()

# The newest build tools and the newest platform the SDK holds: the package
# is compiled against that one, while PLATFORM (android-NN) only sets the
# oldest Android version it runs on.
file(GLOB build_tools LIST_DIRECTORIES true "${SDK}/build-tools/*")
list(SORT build_tools COMPARE NATURAL ORDER DESCENDING)
list(GET build_tools 0 build_tools)
file(GLOB platforms LIST_DIRECTORIES true "${SDK}/platforms/android-*")
list(SORT platforms COMPARE NATURAL ORDER DESCENDING)
set(android_jar "")
if(platforms)
    list(GET platforms 0 android_jar)
    set(android_jar "${android_jar}/android.jar")
endif()
if(NOT EXISTS "${build_tools}/aapt" OR NOT EXISTS "${android_jar}")
    message(FATAL_ERROR "The Android SDK in ${SDK} lacks build tools or a platform.")
endif()
string(REGEX MATCH "[0-9]+" min_sdk "${PLATFORM}")
string(REGEX MATCH "^[0-9]+(\\.[0-9]+)*" version_name "${VERSION}")

set(stage "${GAME_DIR}/package")
file(REMOVE_RECURSE "${stage}/assets")
file(MAKE_DIRECTORY "${stage}/assets/game")
file(COPY "${GAME_DIR}/lib" "${GAME_DIR}/assets" "${GAME_DIR}/icon.png"
     DESTINATION "${stage}/assets/game")
string(REPLACE "&" "&amp;" label "${TITLE}")
string(REPLACE "<" "&lt;" label "${label}")
string(REPLACE "\"" "&quot;" label "${label}")
file(WRITE "${stage}/AndroidManifest.xml"
"<?xml version=\"1.0\" encoding=\"utf-8\"?>
<manifest xmlns:android=\"http://schemas.android.com/apk/res/android\"
    package=\"${PACKAGE}\" android:versionName=\"${version_name}\" android:versionCode=\"1\">
    <uses-sdk android:minSdkVersion=\"${min_sdk}\" android:targetSdkVersion=\"${min_sdk}\"/>
    <application android:label=\"${label}\" android:hasCode=\"false\">
        <activity android:name=\"android.app.NativeActivity\" android:exported=\"true\">
            <meta-data android:name=\"android.app.lib_name\" android:value=\"main\"/>
            <intent-filter>
                <action android:name=\"android.intent.action.MAIN\"/>
                <category android:name=\"android.intent.category.LAUNCHER\"/>
            </intent-filter>
        </activity>
    </application>
</manifest>
")

set(unaligned "${stage}/unaligned.apk")
set(aligned "${stage}/aligned.apk")
file(REMOVE "${unaligned}" "${aligned}")
run("${build_tools}/aapt" package -f -M "${stage}/AndroidManifest.xml" -I "${android_jar}"
    -A "${stage}/assets" -F "${unaligned}")
execute_process(COMMAND "${build_tools}/aapt" add "${unaligned}" "lib/${ABI}/libmain.so"
                WORKING_DIRECTORY "${stage}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "aapt could not add libmain.so (${result}).")
endif()
run("${build_tools}/zipalign" -f -p 4 "${unaligned}" "${aligned}")

# The password reaches the Java tools through the environment, not through
# command lines that any user of the machine can list.
set(ENV{TOSSVAULT_KEYSTORE_PASSWORD} "${PASSWORD}")
if(NOT EXISTS "${KEYSTORE}")
    get_filename_component(keystore_dir "${KEYSTORE}" DIRECTORY)
    file(MAKE_DIRECTORY "${keystore_dir}")
    run("${JDK}/bin/keytool" -genkeypair -keystore "${KEYSTORE}" -alias tossvault
        -keyalg RSA -keysize 2048 -validity 10000 -storepass:env TOSSVAULT_KEYSTORE_PASSWORD
        -keypass:env TOSSVAULT_KEYSTORE_PASSWORD -dname "CN=Tossvault")
endif()
file(REMOVE "${OUTPUT}")
run("${build_tools}/apksigner" sign --ks "${KEYSTORE}" --ks-pass "env:TOSSVAULT_KEYSTORE_PASSWORD"
    --out "${OUTPUT}" "${aligned}")
