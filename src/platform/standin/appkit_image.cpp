// The stand-in's AppKit image: a shared object with nothing in it but its presence. The agent
// loads it as it would load AppKit (vmplatform::AppKitImage), and the stand-in's Objective-C
// runtime has the class NSPasteboard only while it is loaded.
extern "C" {
extern const int kivoStandinAppKit;
const int kivoStandinAppKit = 1;
}
