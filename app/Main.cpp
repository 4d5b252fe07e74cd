/*
 * Initialises the application and runs it; a Poco exception from init is logged and returned as
 * EXIT_CONFIG.
 */
#include "app/MainApp.h"

#include <Poco/AutoPtr.h>

int main(int argc, char** argv)
{
    Poco::AutoPtr<MainApp> app = new MainApp;
    try
    {
        app->init(argc, argv);
    }
    catch (const Poco::Exception& exc)
    {
        app->logger().log(exc);
        return Poco::Util::Application::EXIT_CONFIG;
    }
    return app->run();
}
